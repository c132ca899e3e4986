#!/usr/bin/env bash
# Runs the module's VM tests on one kernel: assembles the payload (images for
# that kernel, the on-target installer step, test tools) and boots it.
# usage: run-module-tests.sh KVER BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kver=${1:?usage: run-module-tests.sh KVER BUILD_DIR}
build=$(realpath "${2:?}")
payload=$build/vm/payload-module-$kver
rm -rf "$payload"; mkdir -p "$payload/product" "$payload/faults"
cp "$build/kernels/$kver/product/gazo.ko" "$payload/product/"
cp "$build/kernels/$kver/faults/gazo.ko" "$payload/faults/"
cp "$build/tools/gazo-prepare" "$build/tools/modload" "$payload/"
cp "$here/lib.sh" "$here/module/run.sh" "$payload/"
"$here/fetch-kernel.sh" "$kver" "$build/vm/kernels" >/dev/null
exec "$here/run-vm.sh" --kernel-dir "$build/vm/kernels/$kver" --payload "$payload" \
    --log "$build/vm/module-$kver.log" --timeout 900 --name "module-$kver"
