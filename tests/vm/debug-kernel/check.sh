#!/usr/bin/env bash
# The debug lane alone (`make check-debug`): VM suites on the debug kernel,
# then, when every suite runs, the self-test showing that the lane's
# detectors fail a run. Ends with one summary line.
# usage: check.sh BUILD_DIR KVER [SUITE...]    (default: tests/vm/suites)
# At most GAZO_MAX_VMS (default 2) VMs at once.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vm=$(dirname "$here")
build=${1:?usage: check.sh BUILD_DIR KVER [SUITE...]}
kver=${2:?usage: check.sh BUILD_DIR KVER [SUITE...]}
shift 2
all_suites=$(sed -e 's/#.*//' "$vm/suites" | xargs)
suites=${*:-$all_suites}
max_vms=${GAZO_MAX_VMS:-2}
passed=0 failed=0

pids=()
for s in $suites; do
    while [ "$(jobs -rp | wc -l)" -ge "$max_vms" ]; do wait -n || true; done
    rm -f "$build/vm-$s-$kver.rc"
    { start=$SECONDS
      "$vm/run-module-tests.sh" "$kver" "$build" "$s" > "$build/vm-$s-$kver.out" 2>&1
      echo $? > "$build/vm-$s-$kver.rc"
      echo "  suite time: $(( SECONDS - start )) s" >> "$build/vm-$s-$kver.out"; } &
    pids+=("$!:$s")
done
for entry in "${pids[@]}"; do
    pid=${entry%%:*}; s=${entry#*:}
    wait "$pid" 2>/dev/null; rc=$(cat "$build/vm-$s-$kver.rc" 2>/dev/null || echo 1)
    echo "== VM suite $s on $kver"
    cat "$build/vm-$s-$kver.out"
    p=$(sed -n "s/^$s-$kver: \([0-9]*\) passed, \([0-9]*\) failed\$/\1 \2/p" "$build/vm-$s-$kver.out")
    set -- ${p:-0 1}
    passed=$((passed + $1)); failed=$((failed + $2))
    [ "$rc" = 0 ] || [ "$2" != 0 ] || failed=$((failed + 1))
done

if [ "$suites" = "$all_suites" ]; then
    echo "== self-test of the debug lane's detectors"
    "$vm/selftest/debug-lane.sh" "$kver" "$build" | tee "$build/selftest-debug-lane.log"
    passed=$((passed + $(grep -c '^  PASS ' "$build/selftest-debug-lane.log")))
    failed=$((failed + $(grep -c '^  FAIL ' "$build/selftest-debug-lane.log")))
fi
echo "check-debug: $passed passed, $failed failed"
[ "$failed" = 0 ]
