#!/usr/bin/env bash
# Usage: fetch-kernel.sh KVER OUTDIR
#
# Puts a bootable Debian kernel for the VM tests at OUTDIR/KVER:
#   vmlinuz, config, System.map (when the package ships them) and
#   modules/lib/modules/KVER (the kernel's own in-tree modules).
# The .deb is only downloaded and unpacked, never installed, so the host's
# kernel and boot setup are left alone. Safe to run repeatedly and in parallel.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 KVER OUTDIR" >&2
    exit 2
fi
kver=$1
outdir=$2
mkdir -p "$outdir/cache"
outdir=$(cd "$outdir" && pwd)
cache=$outdir/cache
dest=$outdir/$kver
stamp=$dest/.fetched

# Two runs for the same kernel must not unpack over each other.
exec 9>"$cache/.lock-$kver"
flock 9

if [ -f "$stamp" ] && [ -f "$dest/vmlinuz" ]; then
    exit 0
fi

# Returns the cached .deb for a package, downloading it on first use.
fetch_deb() {
    local pkg=$1 deb
    deb=$(find "$cache" -maxdepth 1 -name "${pkg}_*.deb" | head -n1)
    if [ -z "$deb" ]; then
        # apt drops to the _apt user for downloads; let it write here.
        chmod 0777 "$cache" 2>/dev/null || true
        # A kernel of another release (bullseye's 5.10) comes through the
        # project's own apt configuration of that release (setup/apt-*.sh),
        # kept beside the build's VM kernels.
        local conf
        (cd "$cache" && apt-get download -q "$pkg" >&2 2>/dev/null) || for conf in "$outdir"/../../apt/*/apt.conf; do
            [ -f "$conf" ] && (cd "$cache" && APT_CONFIG=$(realpath "$conf") apt-get download -q "$pkg" >&2) && break
        done
        deb=$(find "$cache" -maxdepth 1 -name "${pkg}_*.deb" | head -n1)
    fi
    [ -n "$deb" ] || return 1
    printf '%s\n' "$deb"
}

# Unpacks into a scratch dir first so an interrupted run never leaves a
# half-populated kernel dir that looks complete.
work=$(mktemp -d "$outdir/.unpack-$kver.XXXXXX")
trap 'rm -rf "$work"' EXIT

found=""
for pkg in "linux-image-$kver" "linux-image-$kver-unsigned"; do
    deb=$(fetch_deb "$pkg") || { echo "fetch-kernel: cannot download $pkg" >&2; continue; }
    rm -rf "$work/root"
    mkdir -p "$work/root"
    if ! dpkg -x "$deb" "$work/root"; then
        # Most likely a download cut short earlier; fetch it once more.
        rm -f "$deb"
        deb=$(fetch_deb "$pkg") || continue
        rm -rf "$work/root"
        mkdir -p "$work/root"
        dpkg -x "$deb" "$work/root"
    fi
    if [ -f "$work/root/boot/vmlinuz-$kver" ]; then
        found=$pkg
        break
    fi
    echo "fetch-kernel: $pkg has no /boot/vmlinuz-$kver, trying the next package" >&2
done
if [ -z "$found" ]; then
    echo "fetch-kernel: no kernel image found for $kver" >&2
    exit 1
fi

rm -rf "$dest"
mkdir -p "$dest/modules/lib/modules"
cp "$work/root/boot/vmlinuz-$kver" "$dest/vmlinuz"
[ -f "$work/root/boot/config-$kver" ] && cp "$work/root/boot/config-$kver" "$dest/config"
[ -f "$work/root/boot/System.map-$kver" ] && cp "$work/root/boot/System.map-$kver" "$dest/System.map"

# Debian 12 keeps modules in /lib; merged-/usr packages use /usr/lib.
moddir=""
for d in "$work/root/lib/modules/$kver" "$work/root/usr/lib/modules/$kver"; do
    [ -d "$d" ] && { moddir=$d; break; }
done
if [ -n "$moddir" ]; then
    mv "$moddir" "$dest/modules/lib/modules/$kver"
    # The package ships no modules.dep (postinst generates it); modprobe in
    # the guest needs one. depmod only writes into the given base dir.
    depmod -b "$dest/modules" "$kver"
else
    echo "fetch-kernel: warning: $found contains no modules for $kver" >&2
fi

echo "$found" > "$stamp"
echo "fetch-kernel: $kver ready in $dest (from $found)" >&2
