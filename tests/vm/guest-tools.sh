#!/usr/bin/env bash
# Puts Debian's stress-ng into a VM guest's image: the binary, every shared
# library it links (as ldd resolves them inside the unpacked packages of
# setup/fetch-stress-ng.sh) and the dynamic loader, at their usual paths.
# The guest is a static busybox image, so nothing of this is there already.
# run-vm.sh calls it for payloads with a .need-stress-ng file.
# usage: guest-tools.sh STAGE_DIR CACHE_DIR
set -euo pipefail
stage=${1:?usage: guest-tools.sh STAGE_DIR CACHE_DIR}
cache=${2:?usage: guest-tools.sh STAGE_DIR CACHE_DIR}
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../setup/fetch-stress-ng.sh" "$cache" >/dev/null
root=$(realpath "$cache/root")
libdirs=$root/lib/x86_64-linux-gnu:$root/usr/lib/x86_64-linux-gnu
bin=$root/usr/bin/stress-ng
# Only the packages' libraries: a library missing there must fail here,
# not be taken from this machine.
libs=$(LD_LIBRARY_PATH=$libdirs ldd "$bin") || { echo "guest-tools: ldd $bin failed" >&2; exit 1; }
if printf '%s\n' "$libs" | grep -q 'not found'; then
    echo "guest-tools: stress-ng needs libraries its packages lack:" >&2
    printf '%s\n' "$libs" | grep 'not found' >&2
    exit 1
fi
mkdir -p "$stage/usr/bin" "$stage/lib/x86_64-linux-gnu" "$stage/lib64"
cp "$bin" "$stage/usr/bin/stress-ng"
for lib in $(printf '%s\n' "$libs" | sed -n 's/.*=> \(\/[^ ]*\) (0x.*/\1/p'); do
    case $lib in
    "$root"/*) cp -L "$lib" "$stage/lib/x86_64-linux-gnu/$(basename "$lib")" ;;
    *) echo "guest-tools: $lib is not from the packages" >&2; exit 1 ;;
    esac
done
cp -L "$root/lib64/ld-linux-x86-64.so.2" "$stage/lib64/ld-linux-x86-64.so.2"
