#!/usr/bin/env bash
# Self-test of the debug lane: each of the lane's detectors must fail a run
# that carries a deliberate fault of the test artefact (built for the debug
# kernel, `make debug-modules`), and say why.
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
