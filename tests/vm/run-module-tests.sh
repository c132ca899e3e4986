#!/usr/bin/env bash
# Runs one suite of the module's VM tests on one kernel: assembles the payload
# (images for that kernel, the on-target installer step, test tools, the
# suite's files) and boots it.
# usage: run-module-tests.sh KVER BUILD_DIR [SUITE]
# SUITE is a folder of tests/vm/ with a run.sh (default: module); its other
# files (.need-kernel-modules, .vm-smp, helpers) go into the payload too; a
# .vm-append file adds its text to the kernel command line; a
# prepare-payload.sh is run on the host with the payload folder. A suite with a
# host-run.sh (the harness self-test) is run by that script instead, with
# KVER BUILD_DIR; it prints the same closing "SUITE-KVER: N passed, N failed".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kver=${1:?usage: run-module-tests.sh KVER BUILD_DIR [SUITE]}
build=$(realpath "${2:?}")
suite=${3:-module}
# A path (with a slash) names a payload folder elsewhere, e.g. a benchmark.
if [[ $suite == */* ]]; then dir=$(realpath "$suite"); suite=$(basename "$dir"); else dir=$here/$suite; fi
[ -x "$dir/host-run.sh" ] && exec "$dir/host-run.sh" "$kver" "$build"
[ -f "$dir/run.sh" ] || { echo "run-module-tests: no suite $dir" >&2; exit 2; }
payload=$build/vm/payload-$suite-$kver
rm -rf "$payload"; mkdir -p "$payload/product" "$payload/faults"
cp "$build/kernels/$kver/product/gazo.ko" "$payload/product/"
cp "$build/kernels/$kver/faults/gazo.ko" "$payload/faults/"
# Test live patches built for this kernel (tests/livepatch), when present.
if [ -d "$build/kernels/$kver/livepatch" ]; then
    mkdir -p "$payload/livepatch" && cp "$build/kernels/$kver/livepatch/"*.ko "$payload/livepatch/"
fi
cp "$build/tools/"* "$payload/"
# -L: a suite may share another suite's script through a symbolic link.
cp -aL "$dir/." "$payload/"
cp "$here/lib.sh" "$payload/"
# A suite's prepare-payload.sh adds what only the host can make (disk images).
if [ -x "$dir/prepare-payload.sh" ]; then "$dir/prepare-payload.sh" "$payload"; fi
# The version text of the banners, from the header the image takes it from.
"$here/../../installer/image-layout.sh" GAZO_VERSION_TEXT > "$payload/version-text"
"$here/fetch-kernel.sh" "$kver" "$build/vm/kernels" >/dev/null
append=""
[ -f "$dir/.vm-append" ] && append=$(cat "$dir/.vm-append")
# GAZO_VM_APPEND adds to the kernel command line (a suite's longer run, e.g.
# VFSSTRESS_CYCLES=50), GAZO_VM_TIMEOUT sets the run's time-out (900 s; twice
# that on a KASAN kernel, which runs the same suite two to three times slower).
append="$append ${GAZO_VM_APPEND:-}"
timeout_s=900
grep -q '^CONFIG_KASAN=y' "$build/vm/kernels/$kver/config" 2>/dev/null && timeout_s=1800
exec "$here/run-vm.sh" --kernel-dir "$build/vm/kernels/$kver" --payload "$payload" \
    --log "$build/vm/$suite-$kver.log" --timeout "${GAZO_VM_TIMEOUT:-$timeout_s}" --name "$suite-$kver" --append "$append"
