#!/bin/sh
# VM payload of the kernel-model benchmark: loads the test artefact with the
# benchmark suite, which prints its "gazo-bench:" lines, and unloads it.
# Multi-threaded TCG (.vm-tcg-multi): the contended runs need processors
# that really run at once; nothing here patches kernel code.
. /payload/lib.sh
cd /payload || exit 1
prepare_images faults/gazo.ko
ktest_load bench kmodel_bench "selftest_args=bench:vm_mode:$(vm_mode)"
ktest_unload bench kmodel_bench
dmesg_since_mark | grep 'gazo-bench:' | sed 's/^\[[^]]*\] //'
