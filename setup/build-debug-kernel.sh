#!/usr/bin/env bash
# Builds (once) the debug kernel of the VM tests' debug lane from Debian's own
# 6.1 source package: x86_64_defconfig with tests/vm/debug-kernel/config
# merged over it (KASAN, lockdep, atomic-sleep checks, kmemleak, UBSAN; the
# guest's few devices only).
#
# usage: build-debug-kernel.sh [--place DIR|--print-dir|--cached]
#   (no option)  builds when needed; prints the kernel's directory
#   --place DIR  builds when needed, then lays the kernel out as
#                tests/vm/fetch-kernel.sh does (DIR/KVER/vmlinuz, modules...)
#   --print-dir  prints the directory the current inputs map to, builds nothing
#   --cached     exit 0 only if that directory holds a finished build
#
# The build is cached under the state folder, keyed by the source package's
# version, the configuration fragment and the compiler and pahole versions; a
# second run finds it and does nothing. The directory holds:
#   linux/          the build tree, also the header tree for gazo-install
#   vmlinuz, config, System.map, modules/lib/modules/KVER, kver
#   .built          written last: the build is complete
# An interrupted build resumes in place (make is incremental).
# GAZO_KERNEL_JOBS sets make's -j (default 8); the build runs under nice.
set -euo pipefail
# Called from make (make check): the kernel's build is a build of its own,
# with its own -j and without the caller's flags or directory messages.
unset MAKEFLAGS MFLAGS MAKELEVEL MAKEOVERRIDES

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
fragment=$repo/tests/vm/debug-kernel/config
state=${GAZO_STATE_DIR:-/var/lib/gazo-dev}
srcpkg=linux-source-6.1
mode=${1:-build} place=""
case $mode in
    build|--print-dir|--cached) ;;
    --place) place=${2:?--place wants a directory}; mode=build ;;
    *) sed -n '6,12p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac

# DIR/KVER for run-vm.sh: links into the cache, and fetch-kernel.sh's stamp
# so that the harness takes it as fetched.
place_kernel() {
    local kver dest
    kver=$(cat "$dir/kver")
    mkdir -p "$place"
    dest=$(cd "$place" && pwd)/$kver
    if [ "$(cat "$dest/.fetched" 2>/dev/null)" = "debug kernel $dir" ]; then return; fi
    rm -rf "$dest"
    mkdir -p "$dest/modules/lib/modules"
    ln -s "$dir/vmlinuz" "$dest/vmlinuz"
    ln -s "$dir/config" "$dest/config"
    ln -s "$dir/System.map" "$dest/System.map"
    ln -s "$dir/modules/lib/modules/$kver" "$dest/modules/lib/modules/$kver"
    echo "debug kernel $dir" > "$dest/.fetched"
}
finish() { [ -z "$place" ] || place_kernel; echo "$dir"; exit 0; }

pkg_installed() { dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q 'install ok installed'; }

if [ "$mode" = build ]; then
    # Kernel build dependencies; dwarves provides pahole for BTF.
    missing=""
    for p in $srcpkg build-essential bc bison flex libelf-dev libssl-dev dwarves kmod cpio xz-utils python3; do
        pkg_installed "$p" || missing="$missing $p"
    done
    if [ -n "$missing" ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >&2
    fi
fi
pkg_installed $srcpkg || { [ "$mode" = build ] || exit 1; echo "build-debug-kernel: $srcpkg is not installed" >&2; exit 1; }
srcver=$(dpkg-query -W -f='${Version}' $srcpkg)
tarball=/usr/src/$srcpkg.tar.xz
[ -f "$tarball" ] || { echo "build-debug-kernel: $tarball missing" >&2; exit 1; }

key=$( { cat "$fragment"; gcc -dumpfullversion; pahole --version 2>/dev/null || echo no-pahole; } | sha256sum | cut -c1-12)
dir=$state/debug-kernel/$srcver-$key
if [ "$mode" = --print-dir ]; then echo "$dir"; exit 0; fi
if [ "$mode" = --cached ]; then [ -f "$dir/.built" ]; exit; fi
if [ -f "$dir/.built" ]; then finish; fi

mkdir -p "$dir"
exec 9>"$dir/.lock"
flock 9
if [ -f "$dir/.built" ]; then finish; fi

tree=$dir/linux
if [ ! -f "$tree/.unpacked" ]; then
    rm -rf "$tree" "$dir/unpack"
    mkdir -p "$dir/unpack"
    tar -xf "$tarball" -C "$dir/unpack"
    mv "$dir/unpack/$srcpkg" "$tree"
    rmdir "$dir/unpack"
    touch "$tree/.unpacked"
fi

jobs=${GAZO_KERNEL_JOBS:-8}
log=$dir/build.log
echo "build-debug-kernel: building $srcpkg $srcver in $tree (log: $log)" >&2
start=$SECONDS
(
    cd "$tree"
    make -s x86_64_defconfig
    scripts/kconfig/merge_config.sh -m .config "$fragment" >/dev/null
    make -s olddefconfig
    # Every line of the fragment must have survived olddefconfig; a silently
    # dropped option would make the lane test less than it claims.
    bad=0
    while read -r line; do
        case $line in
            CONFIG_*=*) grep -qxF "$line" .config || { echo "build-debug-kernel: config lost: $line" >&2; bad=1; } ;;
            "# CONFIG_"*" is not set") opt=${line#\# }; opt=${opt%% *}
                ! grep -q "^$opt=" .config || { echo "build-debug-kernel: config not off: $opt" >&2; bad=1; } ;;
        esac
    done < "$fragment"
    # set -e does not reach into a subshell on the left of ||.
    [ $bad = 0 ] || exit 1
    nice -n 10 make -j"$jobs" bzImage modules
) >"$log" 2>&1 || { tail -n 40 "$log" >&2; echo "build-debug-kernel: build failed (see $log)" >&2; exit 1; }

kver=$(cat "$tree/include/config/kernel.release")
rm -rf "$dir/modules"
make -s -C "$tree" modules_install INSTALL_MOD_PATH="$dir/modules" INSTALL_MOD_STRIP=1 >>"$log" 2>&1
rm -f "$dir/modules/lib/modules/$kver/build" "$dir/modules/lib/modules/$kver/source"
cp "$tree/arch/x86/boot/bzImage" "$dir/vmlinuz"
cp "$tree/.config" "$dir/config"
cp "$tree/System.map" "$dir/System.map"
echo "$kver" > "$dir/kver"
echo "$(( SECONDS - start ))" > "$dir/build-seconds"
touch "$dir/.built"
echo "build-debug-kernel: $kver built in $(( SECONDS - start )) s" >&2
finish
