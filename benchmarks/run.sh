#!/usr/bin/env bash
# Runs one benchmark payload (a folder of benchmarks/) on every supported
# kernel, or on those KERNELS names, and prints its "gazo-bench:" lines.
# Needs `make modules` (with the same KERNELS) first.
# usage: [KERNELS="KVER..."] [ICOUNT=1] benchmarks/run.sh NAME   (e.g. kmodel)
# ICOUNT=1 runs the guest with instruction-counted time (tests/vm/run-vm.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
name=${1:?usage: benchmarks/run.sh NAME}
build=${BUILD:-$root/build}
export GAZO_ICOUNT=${ICOUNT:-${GAZO_ICOUNT:-0}}
for k in ${KERNELS:-$(cat /var/lib/gazo-dev/kernels)}; do
    echo "== $name on $k"
    "$root/tests/vm/run-module-tests.sh" "$k" "$build" "$here/$name" > "$build/bench-$name-$k.out" 2>&1 || {
        cat "$build/bench-$name-$k.out"; exit 1; }
    grep -h 'gazo-bench:' "$build/vm/$name-$k.log" | sed 's/^\[[^]]*\] //' | awk '!seen[$0]++'
done
