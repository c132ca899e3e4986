#!/bin/sh
# VM payload of the kernel-model benchmark: loads the test artefact with the
# benchmark suite, which prints its "gazo-bench:" lines, and unloads it.
. /payload/lib.sh
cd /payload || exit 1
./gazo-prepare faults/gazo.ko >/dev/null || t_fail prepare "gazo-prepare failed"
dmesg_mark
rc=$(./modload faults/gazo.ko selftest=kmodel_bench | sed -n 's/^rc=//p')
if [ "$rc" = 0 ]; then t_pass bench_load; else t_fail bench_load "load returned $rc"; fi
t_check bench_unload rmmod gazo
ktest_collect kmodel_bench
dmesg_since_mark | grep 'gazo-bench:' | sed 's/^\[[^]]*\] //'
