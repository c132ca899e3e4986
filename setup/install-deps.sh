#!/usr/bin/env bash
# Installs everything the build and the VM tests need on a Debian 12 machine.
# Idempotent: safe to run before every build. Run as root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
stamp_dir=${GAZO_STATE_DIR:-/var/lib/gazo-dev}
mkdir -p "$stamp_dir"

SOURCES=/etc/apt/sources.list.d/gazo-dev.sources
want_sources=$(cat <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
)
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

# The two supported kernels: the 6.1 ABI that linux-image-amd64 names, and the
# 6.12 series of bookworm's security archive.
kver_of() { apt-cache depends "$1" 2>/dev/null | sed -n 's/^ *Depends: linux-image-\(.*\)$/\1/p' | head -n1; }
K61=$(kver_of linux-image-amd64)
K612=$(kver_of linux-image-6.12-amd64)
[ -n "$K61" ] && [ -n "$K612" ] || { echo "cannot determine kernel versions" >&2; exit 1; }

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

printf '%s\n%s\n' "$K61" "$K612" > "$stamp_dir/kernels"
echo "kernels: $K61 $K612"
