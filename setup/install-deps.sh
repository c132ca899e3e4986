#!/usr/bin/env bash
# Installs everything the build and the VM tests need on a Debian 12 machine,
# and unpacks the build trees of the kernels the module is built for; no kernel
# image or headers package is installed. Idempotent: safe to run before every
# build. Run as root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
stamp_dir=${GAZO_STATE_DIR:-/var/lib/gazo-dev}
mkdir -p "$stamp_dir"

SOURCES=/etc/apt/sources.list.d/gazo-dev.sources
# Source packages come from the same mirrors as the machine's binary packages:
# every Debian bookworm entry of type "deb" is repeated as "deb-src", unless
# the machine has that deb-src entry already (derived-sources.sh).
want_sources=$("$here/derived-sources.sh" deb-src)
need_update=0
if [ -z "$want_sources" ]; then
    if [ -f "$SOURCES" ]; then rm -f "$SOURCES"; need_update=1; fi
elif [ ! -f "$SOURCES" ] || [ "$(cat "$SOURCES")" != "$want_sources" ]; then
    printf '%s\n' "$want_sources" > "$SOURCES"
    need_update=1
fi
# Refresh the lists at most every 12 hours; a fresh machine always has to.
if [ $need_update = 1 ] || [ -z "$(find "$stamp_dir/apt-updated" -mmin -720 2>/dev/null)" ]; then
    apt-get update -qq
    touch "$stamp_dir/apt-updated"
fi

# The two kernels of every VM suite: the 6.1 ABI that linux-image-amd64 names,
# and the 6.12 series of bookworm's security archive.
kver_of() { apt-cache depends "$1" 2>/dev/null | sed -n 's/^ *Depends: linux-image-\(.*\)$/\1/p' | head -n1; }
K61=$(kver_of linux-image-amd64)
K612=$(kver_of linux-image-6.12-amd64)
[ -n "$K61" ] && [ -n "$K612" ] || { echo "cannot determine kernel versions" >&2; exit 1; }

# usage: install-deps.sh [KVER...]: also the build trees of these kernels.
# MATRIX=full (the Makefile's default) adds the further supported kernels (the suites most tied to the
# kernel run there): the real-time flavours of both and bullseye's 5.10.
# Every kernel's build tree (headers and kbuild) is unpacked under
# $BUILD/headers, never installed: a headers package pulls in its kernel
# image, which would land in the machine's /boot and boot menu. Bullseye's
# packages come through an apt configuration of the project's own.
build=${BUILD:-build}
bullseye_conf=
bullseye() { [ -n "$bullseye_conf" ] || bullseye_conf=$("$here/apt-bullseye.sh" "$build/apt/bullseye"); }
wanted=("$K61" "$K612" "$@") extra_kernels=()
if [ "${MATRIX:-}" = full ]; then
    bullseye
    extra_kernels=($(kver_of linux-image-rt-amd64) $(kver_of linux-image-6.12-rt-amd64)
                   $(APT_CONFIG=$bullseye_conf kver_of linux-image-amd64))
    [ ${#extra_kernels[@]} = 3 ] || { echo "cannot determine the versions of the further kernels" >&2; exit 1; }
    wanted+=("${extra_kernels[@]}")
fi
kernels=()
for k in "${wanted[@]}"; do
    case " ${kernels[*]} " in *" $k "*) ;; *) kernels+=("$k") ;; esac
done

# What the build, the unit tests, the VM harness and the benchmarks run:
# compilers and make, cmake and ninja with GoogleTest and GoogleMock (the
# unit tests), python3 (return-site tables), binutils and file (image
# checks), xz, cpio, busybox and kmod (the guests' initramfs and modules),
# QEMU, stress-ng (load inside the guests).
pkgs="build-essential make cmake ninja-build python3 xz-utils cpio busybox-static qemu-system-x86
      libgtest-dev libgmock-dev googletest kmod binutils file stress-ng"
pkg_missing() { dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep 'install ok installed' >/dev/null && return 1 || return 0; }
missing=""
for p in $pkgs; do pkg_missing "$p" && missing="$missing $p"; done
if [ -n "$missing" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
fi

# Each kernel: its build tree, what its kbuild programs run on, and the
# compiler its kbuild names when the machine lacks it.
unavailable=0 runtime=""
for k in "${kernels[@]}"; do
    conf=
    if ! apt-cache policy "linux-headers-$k" 2>/dev/null | grep 'Candidate: [0-9]' >/dev/null; then
        bullseye; conf=$bullseye_conf
    fi
    APT_CONFIG=${conf:-${APT_CONFIG:-}} "$here/fetch-headers.sh" "$k" "$build/headers" >/dev/null || { unavailable=1; continue; }
    for p in $(cat "$build/headers/$k/.depends" 2>/dev/null); do
        # Another release's library names (bullseye's) may not exist here.
        if pkg_missing "$p" && apt-cache policy "$p" 2>/dev/null | grep 'Candidate: [0-9]' >/dev/null; then
            case " $runtime " in *" $p "*) ;; *) runtime="$runtime $p" ;; esac
        fi
    done
    cc=$(sed -n 's/^CC = .*[ )]\(gcc-[0-9]*\)$/\1/p' "$build/headers/$k/usr/src/linux-headers-$k/.kernelvariables" 2>/dev/null)
    if [ -n "$cc" ] && ! command -v "$cc" >/dev/null && [ ! -x "$build/toolchain/usr/bin/$cc" ]; then
        APT_CONFIG=${conf:-${APT_CONFIG:-}} "$here/fetch-compiler.sh" "$cc" "$build/toolchain" >/dev/null || unavailable=1
    fi
done
if [ -n "$runtime" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $runtime
fi
[ $unavailable = 0 ] || exit 1

printf '%s\n%s\n' "$K61" "$K612" > "$stamp_dir/kernels"
[ ${#extra_kernels[@]} = 0 ] || printf '%s\n' "${extra_kernels[@]}" > "$stamp_dir/extra-kernels"
echo "kernels: $K61 $K612${extra_kernels[*]:+ (further: ${extra_kernels[*]})}"
