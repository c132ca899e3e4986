#!/usr/bin/env bash
# Puts the build tree of one Debian kernel at OUTDIR/KVER/usr/src/linux-headers-KVER
# without installing anything: its headers packages and kbuild are only
# downloaded (from the apt sources of the apt configuration in effect) and
# unpacked. Installing them would pull in the kernel image itself and add it
# to the machine's /boot and boot menu. Safe to run repeatedly and in parallel.
# The unpacked root keeps the packages' layout (usr/src, usr/lib/linux-kbuild-*,
# lib/modules/KVER/build), its links pointing inside it. OUTDIR/KVER/.depends
# lists the packages the kbuild programs run on (libraries, pahole), for the
# caller to install.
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
# Trees unpacked before the links were fixed and .depends written are redone.
[ -f "$dest/.fetched" ] && [ -f "$dest/.depends" ] && exit 0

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
root=$work/root tree=$work/root/usr/src/$main
[ -f "$tree/Makefile" ] || { echo "fetch-headers: $main has no build tree" >&2; exit 1; }
# Its Makefile includes the common headers by their installed path.
sed -i "s|^include /usr/src/|include $dest/usr/src/|" "$tree/Makefile"
# Links the packages make absolute (lib/modules/KVER/build and source) would
# lead out of the unpacked root, into whatever the machine has installed.
while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    case $target in /*) ;; *) continue ;; esac
    [ -e "$root$target" ] || continue
    ln -sfnr "$root$target" "$link"
done < <(find "$root" -type l -print0)
build_link=$root/lib/modules/$kver/build
[ ! -L "$build_link" ] || [ "$(realpath "$build_link")" = "$(realpath "$tree")" ] ||
    { echo "fetch-headers: lib/modules/$kver/build does not lead to the unpacked tree" >&2; exit 1; }
# The kbuild programs (scripts, tools) must be in the tree, through its links.
for prog in scripts/basic/fixdep scripts/mod/modpost; do
    [ -x "$tree/$prog" ] || { echo "fetch-headers: $main has no $prog (kbuild missing)" >&2; exit 1; }
done
for p in "${pkgs[@]}"; do
    case $p in linux-kbuild-*) ;; *) continue ;; esac
    dpkg-deb -f "$(find "$cache" -maxdepth 1 -name "${p}_*.deb" | head -n1)" Depends |
        tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep -v '^linux-' | grep . || true
done | sort -u > "$root/.depends"
rm -rf "$dest"; mv "$root" "$dest"
touch "$dest/.fetched"
echo "fetch-headers: $dest/usr/src/$main"
