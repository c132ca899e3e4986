#!/usr/bin/env bash
# Usage: run.sh KVER [BUILD_DIR]      (BUILD_DIR defaults to <repo>/build/vm)
#
# Smoke test of the VM harness on one kernel: builds the test module against
# the kernel's build tree (installer/find-headers.sh), boots it in QEMU and returns run-vm.sh's status.
# GAZO_SELFTEST_FAIL=test|warn makes it fail on purpose (a failed test line or
# a kernel WARN), to show that the harness notices.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
vm=$(dirname "$here")
repo=$(cd "$vm/../.." && pwd)

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 KVER [BUILD_DIR]" >&2
    exit 2
fi
kver=$1
build=${2:-$repo/build/vm}
mkdir -p "$build"
build=$(cd "$build" && pwd)
fail_mode=${GAZO_SELFTEST_FAIL:-}
case $fail_mode in ''|test|warn) ;; *) echo "GAZO_SELFTEST_FAIL must be test or warn" >&2; exit 2 ;; esac

headers=$("$here/../../../installer/find-headers.sh" "$kver") || exit 2

"$vm/fetch-kernel.sh" "$kver" "$build/kernels"

out=$build/selftest/$kver
rm -rf "$out/module" "$out/payload"
mkdir -p "$out/module" "$out/payload"

# Kbuild writes its objects next to the sources, so build from a copy.
cp "$here/hello.c" "$here/Kbuild" "$out/module/"
make -s -C "$headers" M="$out/module" modules

cp -a "$here/payload/." "$out/payload/"
cp "$vm/lib.sh" "$out/module/gazo_selftest.ko" "$out/payload/"
if [ -n "$fail_mode" ]; then printf '%s\n' "$fail_mode" > "$out/payload/.selftest-fail"; fi

label="selftest@$kver${fail_mode:+ (fail=$fail_mode)}"
exec "$vm/run-vm.sh" --kernel-dir "$build/kernels/$kver" --payload "$out/payload" \
    --log "$out/console${fail_mode:+-$fail_mode}.log" --timeout 600 --name "$label"
