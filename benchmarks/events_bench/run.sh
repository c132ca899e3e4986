#!/bin/sh
# VM payload of the event-core benchmark: loads the test artefact with the
# benchmark suite, which prints its "gazo-bench:" lines, and unloads it.
. /payload/lib.sh
cd /payload || exit 1
./gazo-prepare faults/gazo.ko >/dev/null || t_fail prepare "gazo-prepare failed"
ktest_load bench events_bench
ktest_unload bench events_bench
dmesg_since_mark | grep 'gazo-bench:' | sed 's/^\[[^]]*\] //'
