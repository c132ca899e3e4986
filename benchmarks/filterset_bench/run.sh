#!/bin/sh
# VM payload of the dynamic-filter-set benchmark (benchmarks/run.sh
# filterset_bench): a set with 100 cached filters evaluated for a process
# against asking the active filter table for the key and pre-evaluating the
# same filters every time (goal: ratio 0.33 or lower, the cached path at
# least 3x cheaper).
. /payload/lib.sh
cd /payload || exit 1
./gazo-prepare faults/gazo.ko >/dev/null || t_fail prepare "gazo-prepare failed"
ktest_load bench filterset_bench "selftest_args=bench:vm_mode:$(vm_mode)"
ktest_unload bench filterset_bench
dmesg_since_mark | grep 'gazo-bench:' | sed 's/^\[[^]]*\] //'
