#!/usr/bin/env bash
# Installs everything the build and the VM tests need on a Debian 12 machine.
# Idempotent: safe to run before every build. Run as root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
stamp_dir=${GAZO_STATE_DIR:-/var/lib/gazo-dev}
mkdir -p "$stamp_dir"

SOURCES=/etc/apt/sources.list.d/gazo-dev.sources
# Source packages come from the same mirrors as the machine's binary packages:
# every deb822 stanza of Types "deb" is repeated as "deb-src".
want_sources=$("$here/derived-sources.sh" deb-src)
need_update=0
if [ ! -f "$SOURCES" ] || [ "$(cat "$SOURCES")" != "$want_sources" ]; then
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
# MATRIX=full adds the further supported kernels (the suites most tied to the
# kernel run there): the real-time flavours of both and bullseye's 5.10.
# Their trees are unpacked under $BUILD/headers, never installed (a headers
# package pulls in its kernel image and the machine's boot menu); bullseye's
# packages come through an apt configuration of the project's own.
build=${BUILD:-build}
bullseye_conf=
bullseye() { [ -n "$bullseye_conf" ] || bullseye_conf=$("$here/apt-bullseye.sh" "$build/apt/bullseye"); }
wanted=("$@") extra_kernels=()
if [ "${MATRIX:-}" = full ]; then
    bullseye
    extra_kernels=($(kver_of linux-image-rt-amd64) $(kver_of linux-image-6.12-rt-amd64)
                   $(APT_CONFIG=$bullseye_conf kver_of linux-image-amd64))
    [ ${#extra_kernels[@]} = 3 ] || { echo "cannot determine the versions of the further kernels" >&2; exit 1; }
    wanted+=("${extra_kernels[@]}")
fi
extra=()
for k in "${wanted[@]}"; do
    case " $K61 $K612 " in *" $k "*) ;; *) extra+=("$k") ;; esac
done

pkgs="build-essential make cmake ninja-build python3 xz-utils cpio busybox-static qemu-system-x86
      libgtest-dev googletest bpftool kmod binutils file
      linux-headers-$K61 linux-headers-$K612"
missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
fi

# Each further kernel: its build tree, and the compiler its kbuild names when
# the machine lacks it.
unavailable=0
for k in "${extra[@]}"; do
    conf=
    if ! apt-cache policy "linux-headers-$k" 2>/dev/null | grep -q 'Candidate: [0-9]'; then
        bullseye; conf=$bullseye_conf
    fi
    APT_CONFIG=${conf:-${APT_CONFIG:-}} "$here/fetch-headers.sh" "$k" "$build/headers" >/dev/null || { unavailable=1; continue; }
    cc=$(sed -n 's/^CC = .*[ )]\(gcc-[0-9]*\)$/\1/p' "$build/headers/$k/usr/src/linux-headers-$k/.kernelvariables" 2>/dev/null)
    if [ -n "$cc" ] && ! command -v "$cc" >/dev/null && [ ! -x "$build/toolchain/usr/bin/$cc" ]; then
        APT_CONFIG=${conf:-${APT_CONFIG:-}} "$here/fetch-compiler.sh" "$cc" "$build/toolchain" >/dev/null || unavailable=1
    fi
done
[ $unavailable = 0 ] || exit 1

# Debian's stress-ng for the VM guests, unpacked with its libraries, never
# installed here (tests/vm/guest-tools.sh puts it into a guest's image).
"$here/fetch-stress-ng.sh" "$build/vm/stress-ng" >/dev/null

printf '%s\n%s\n' "$K61" "$K612" > "$stamp_dir/kernels"
[ ${#extra_kernels[@]} = 0 ] || printf '%s\n' "${extra_kernels[@]}" > "$stamp_dir/extra-kernels"
echo "kernels: $K61 $K612${extra_kernels[*]:+ (further: ${extra_kernels[*]})}"
