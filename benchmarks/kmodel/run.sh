#!/bin/sh
# VM payload of the kernel-model benchmark: loads the test artefact with the
# benchmark suite, which prints its "gazo-bench:" lines, and unloads it.
. /payload/lib.sh
cd /payload || exit 1
./gazo-prepare faults/gazo.ko >/dev/null || t_fail prepare "gazo-prepare failed"
ktest_load bench kmodel_bench
ktest_unload bench kmodel_bench
dmesg_since_mark | grep 'gazo-bench:' | sed 's/^\[[^]]*\] //'
