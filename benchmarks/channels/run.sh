#!/bin/sh
# VM payload of the channels benchmark (benchmarks/run.sh channels): the test
# artefact's port with the channel_bench program (build/tools/channel_bench).
# Two processors, single-threaded TCG, as the channels suite runs.
. /payload/lib.sh
cd /payload || exit 1
./gazo-prepare faults/gazo.ko >/dev/null || t_fail prepare "gazo-prepare failed"
chmod 755 / /mnt 2>/dev/null
mkdir -p /mnt/bench && mount -t tmpfs -o mode=755 tmpfs /mnt/bench
cp channel_bench /mnt/bench/ && chmod 755 /mnt/bench/channel_bench
ktest_load bench channels
/mnt/bench/channel_bench /mnt/bench/file "TCG single-threaded, $(nproc) processors" | tee /tmp/bench.out
grep -q 'gazo-bench: channels throughput' /tmp/bench.out && t_pass bench_ran || t_fail bench_ran "$(cat /tmp/bench.out)"
ktest_unload bench channels
umount /mnt/bench
