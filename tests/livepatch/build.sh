#!/usr/bin/env bash
# Builds the test live patches for one kernel with its kbuild.
# usage: build.sh KVER OUT_DIR   -> OUT_DIR/gazo_lp_*.ko
# GAZO_HEADERS: the header tree when it is not /usr/src/linux-headers-KVER.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kver=${1:?usage: build.sh KVER OUT_DIR}
out=${2:?usage: build.sh KVER OUT_DIR}
mkdir -p "$out"; out=$(realpath "$out")
stage=$out/stage
rm -rf "$stage"; mkdir -p "$stage"
cp "$here"/*.c "$here"/*.h "$here/Kbuild" "$stage/"
headers=${GAZO_HEADERS:-$("$here/../../installer/find-headers.sh" "$kver")}
make -s -C "$headers" M="$stage" modules >"$stage/kbuild.log" 2>&1 || { cat "$stage/kbuild.log" >&2; exit 1; }
cp "$stage"/gazo_lp_*.ko "$out/"
echo "livepatch: $(ls "$out"/*.ko | xargs -n1 basename | tr '\n' ' ')for $kver"
