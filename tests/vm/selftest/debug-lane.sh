#!/usr/bin/env bash
# Self-test of the debug lane: each of the lane's detectors must fail a run
# that carries a deliberate fault of the test artefact (built for the debug
# kernel, `make debug-modules`), and say why; a task stuck in D state must be
# reported by the hung-task detector and shown by the harness's time-out.
# usage: debug-lane.sh KVER BUILD_DIR     prints "  PASS|FAIL name" lines
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vm=$(dirname "$here")
kver=${1:?usage: debug-lane.sh KVER BUILD_DIR}
build=$(realpath "${2:?usage: debug-lane.sh KVER BUILD_DIR}")

# name, fault number (framework/runtime/FaultInjection.h), then the texts the
# console must show: the report and its kind.
cases=(
    "kasan-heap-overflow|13|BUG: KASAN: slab-out-of-bounds|Write of size 1 at addr"
    "kmemleak-lost-block|14|new suspected memory leaks|unreferenced object 0x"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name fault report kind <<<"$c"
    payload=$build/vm/payload-debug-lane-$name
    rm -rf "$payload"; mkdir -p "$payload"
    cp -a "$here/debug-lane-payload/." "$payload/"
    cp "$build/kernels/$kver/faults/gazo.ko" "$build/tools/gazo-prepare" "$build/tools/modload" "$vm/lib.sh" "$payload/"
    echo "$fault" > "$payload/.fault"
    log=$build/vm/debug-lane-$name.log
    if "$vm/run-vm.sh" --kernel-dir "$build/vm/kernels/$kver" --payload "$payload" --log "$log" \
        --timeout 600 --name "$name" > "$log.verdict" 2>&1; then
        echo "  FAIL $name (the run passed: the harness let the fault through)"
    elif ! grep -qF -- "$report" "$log" || ! grep -qF -- "$kind" "$log"; then
        echo "  FAIL $name (the run failed, but the console lacks \"$report\" / \"$kind\"; see $log)"
    else
        echo "  PASS $name"
    fi
done

# A stall: a writer left in D state must fail the run through the hung-task
# detector's report, and the time-out that ends the run must show the writer
# in the guest's task dump.
name=stall
payload=$build/vm/payload-debug-lane-$name
rm -rf "$payload"; mkdir -p "$payload"
cp -a "$here/stall-payload/." "$payload/"
cp "$vm/lib.sh" "$payload/"
log=$build/vm/debug-lane-$name.log
if "$vm/run-vm.sh" --kernel-dir "$build/vm/kernels/$kver" --payload "$payload" --log "$log" \
    --timeout 120 --name "$name" > "$log.verdict" 2>&1; then
    echo "  FAIL $name (the run passed: the harness let the stall through)"
elif ! grep -qF '  FAIL kernel-log "blocked for more than"' "$log.verdict"; then
    echo "  FAIL $name (no hung-task report failed the run; see $log.verdict)"
elif ! grep -qF '  FAIL timeout' "$log.verdict"; then
    echo "  FAIL $name (the run did not end at its time-out; see $log.verdict)"
elif ! sed -n '/^---- guest at the time-out/,/^----$/p' "$log.verdict" | grep -q 'task:touch .*state:D'; then
    echo "  FAIL $name (the time-out's task dump lacks the stuck writer; see $log.verdict)"
else
    echo "  PASS $name"
fi
