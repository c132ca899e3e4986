#!/usr/bin/env bash
# Puts Debian's stress-ng with every package it needs at run time unpacked
# under OUTDIR/root, for the VM guests (a static busybox image that has no
# shared libraries of its own: tests/vm/guest-tools.sh copies the binary, the
# libraries it links and the loader from there into the guest). Nothing is
# installed on this machine. Safe to run repeatedly and in parallel.
# usage: fetch-stress-ng.sh OUTDIR
set -euo pipefail
outdir=${1:?usage: fetch-stress-ng.sh OUTDIR}
mkdir -p "$outdir/cache"; outdir=$(realpath "$outdir")
cache=$outdir/cache dest=$outdir/root
exec 9>"$cache/.lock"
flock 9
[ -f "$dest/.fetched" ] && exit 0

# The package and its whole dependency closure (virtual names, shown as
# <name>, are provided by a real package of the list).
pkgs=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
         --no-replaces --no-enhances stress-ng 2>/dev/null | grep -v '^[ <]' | sort -u)
case " $(echo $pkgs) " in *" stress-ng "*) ;; *) echo "fetch-stress-ng: the apt sources have no stress-ng" >&2; exit 1 ;; esac
work=$(mktemp -d "$outdir/.unpack.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0777 "$cache" 2>/dev/null || true # apt downloads as the _apt user
for p in $pkgs; do
    deb=$(find "$cache" -maxdepth 1 -name "${p}_*.deb" | head -n1)
    if [ -z "$deb" ]; then
        (cd "$cache" && apt-get download -q "$p" >&2) || { echo "fetch-stress-ng: cannot download $p" >&2; exit 1; }
        deb=$(find "$cache" -maxdepth 1 -name "${p}_*.deb" | head -n1)
    fi
    dpkg -x "$deb" "$work/root"
done
[ -x "$work/root/usr/bin/stress-ng" ] || { echo "fetch-stress-ng: the package has no usr/bin/stress-ng" >&2; exit 1; }
rm -rf "$dest"; mv "$work/root" "$dest"
touch "$dest/.fetched"
echo "fetch-stress-ng: $dest/usr/bin/stress-ng"
