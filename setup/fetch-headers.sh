#!/usr/bin/env bash
# Puts the build tree of one Debian kernel at OUTDIR/KVER/usr/src/linux-headers-KVER
# without installing anything: its headers packages and kbuild are only
# downloaded (from the apt sources of the apt configuration in effect) and
# unpacked. Installing them would pull in the kernel image itself and add it
# to the machine's boot menu. Safe to run repeatedly and in parallel.
# usage: fetch-headers.sh KVER OUTDIR
set -euo pipefail
# The downloads run in the cache folder.
[ -z "${APT_CONFIG:-}" ] || export APT_CONFIG="$(realpath "$APT_CONFIG")"
kver=${1:?usage: fetch-headers.sh KVER OUTDIR}
outdir=${2:?usage: fetch-headers.sh KVER OUTDIR}
mkdir -p "$outdir/cache"; outdir=$(realpath "$outdir")
cache=$outdir/cache dest=$outdir/$kver
exec 9>"$cache/.lock-$kver"
flock 9
[ -f "$dest/.fetched" ] && exit 0

main=linux-headers-$kver
if [ -z "$(apt-cache policy "$main" 2>/dev/null | sed -n 's/^ *Candidate: //p' | grep -v '(none)')" ]; then
    echo "fetch-headers: kernel $kver is not supported here: the configured apt sources have no $main" >&2
    exit 1
fi
# The arch-specific tree, the common headers and the kbuild scripts it uses.
pkgs=("$main" $(apt-cache depends "$main" | sed -n 's/^ *Depends: \(linux-headers-[^ <]*\|linux-kbuild-[^ <]*\)$/\1/p'))
work=$(mktemp -d "$outdir/.unpack-$kver.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0777 "$cache" 2>/dev/null || true # apt downloads as the _apt user
for p in "${pkgs[@]}"; do
    deb=$(find "$cache" -maxdepth 1 -name "${p}_*.deb" | head -n1)
    if [ -z "$deb" ]; then
        (cd "$cache" && apt-get download -q "$p" >&2) || { echo "fetch-headers: cannot download $p" >&2; exit 1; }
        deb=$(find "$cache" -maxdepth 1 -name "${p}_*.deb" | head -n1)
    fi
    dpkg -x "$deb" "$work/root"
done
tree=$work/root/usr/src/$main
[ -f "$tree/Makefile" ] || { echo "fetch-headers: $main has no build tree" >&2; exit 1; }
# Its Makefile includes the common headers by their installed path.
sed -i "s|^include /usr/src/|include $dest/usr/src/|" "$tree/Makefile"
rm -rf "$dest"; mv "$work/root" "$dest"
touch "$dest/.fetched"
echo "fetch-headers: $dest/usr/src/$main"
