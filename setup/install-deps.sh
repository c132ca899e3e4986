#!/usr/bin/env bash
# Installs everything the build and the VM tests need on a Debian 12 machine.
# Idempotent: safe to run before every build. Run as root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
stamp_dir=${GAZO_STATE_DIR:-/var/lib/gazo-dev}
mkdir -p "$stamp_dir"

SOURCES=/etc/apt/sources.list.d/gazo-dev.sources
# Source packages come from the same mirrors as the machine's binary packages:
# every deb822 stanza of Types "deb" is repeated as "deb-src". The archive
# host is never named here.
machine_sources() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        if [ -f "$f" ] && [ "$f" != "$SOURCES" ]; then cat "$f"; echo; fi
    done
}
want_sources=$(machine_sources | awk '
    function flush() { if (deb && uris != "" && suites ~ /bookworm/) {
            printf "%sTypes: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", sep, uris, suites, comps
            if (signed != "") printf "Signed-By: %s\n", signed
            sep = "\n" }
        deb = 0; uris = suites = comps = signed = "" }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^Types:/ { deb = ($0 ~ /(^|[ \t])deb([ \t]|$)/) }
    /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
    /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
    /^Components:/ { sub(/^Components:[ \t]*/, ""); comps = $0 }
    /^Signed-By:/ { sub(/^Signed-By:[ \t]*/, ""); signed = $0 }
    END { flush() }')
[ -n "$want_sources" ] || { echo "install-deps: no Debian bookworm source in /etc/apt/sources.list.d/*.sources" >&2; exit 1; }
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
