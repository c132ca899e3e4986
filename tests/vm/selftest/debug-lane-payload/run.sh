#!/bin/sh
# Runs inside the debug kernel's VM: loads the test artefact with the one
# deliberate fault named in /payload/.fault, then unloads it. The harness,
# not this script, must turn the detector's report into a failed run.
. /payload/lib.sh
cd /payload || exit 1
fault=$(cat .fault)
./gazo-prepare gazo.ko >/dev/null || t_fail prepare "gazo-prepare failed"
rc=$(./modload gazo.ko "fault=$fault" | sed -n 's/^rc=//p')
if [ "$rc" = 0 ]; then t_pass "load-with-fault-$fault"; else t_fail "load-with-fault-$fault" "load returned $rc"; fi
rmmod gazo
