#!/usr/bin/env bash
# Prints the build tree (kernel headers with kbuild) of one kernel: the tree
# that `make deps` unpacked under $BUILD/headers (setup/fetch-headers.sh;
# first, so that the build uses what `make deps` prepared whatever else the
# machine has installed), else where the kernel's own module directory points
# (/lib/modules/KVER/build), else Debian's /usr/src/linux-headers-KVER, or for
# the debug lane's kernel its build tree (setup/build-debug-kernel.sh). A tree
# counts only when it is configured for exactly that kernel release.
# Otherwise says which kernel lacks what and fails, so that no module is half
# built. (gazo-install --headers DIR takes any other tree directly.)
# usage: find-headers.sh KVER
set -euo pipefail
kver=${1:?usage: find-headers.sh KVER}
here=$(cd "$(dirname "$0")" && pwd)
debug_tree=
case $kver in *-gazo-debug) debug_tree=$(bash "$here/../setup/build-debug-kernel.sh" --print-dir 2>/dev/null)/linux ;; esac
looked=()
for dir in "${BUILD:-build}/headers/$kver/usr/src/linux-headers-$kver" \
    "/lib/modules/$kver/build" "/usr/src/linux-headers-$kver" ${debug_tree:+"$debug_tree"}; do
    looked+=("$dir")
    [ -f "$dir/Makefile" ] && [ -f "$dir/include/generated/utsrelease.h" ] || continue
    release=$(sed -n 's/^#define UTS_RELEASE "\(.*\)"$/\1/p' "$dir/include/generated/utsrelease.h")
    if [ "$release" = "$kver" ]; then realpath "$dir"; exit 0; fi
    echo "find-headers: $dir is configured for $release, not $kver" >&2
done
echo "gazo: kernel $kver is not supported here: no build tree for it (looked in ${looked[*]});" \
     "'make deps KERNELS=$kver' unpacks its headers (or install linux-headers-$kver)" >&2
exit 1
