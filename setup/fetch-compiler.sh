#!/usr/bin/env bash
# Unpacks one gcc version (for a kernel built with another compiler than the
# machine's, e.g. bullseye's gcc-10) under OUTDIR/usr/bin without installing
# it, from the apt sources of the apt configuration in effect. The packages
# are listed by a dry run (their URIs) before anything is downloaded.
# usage: fetch-compiler.sh gcc-N OUTDIR
set -euo pipefail
# The downloads run in the cache folder.
[ -z "${APT_CONFIG:-}" ] || export APT_CONFIG="$(realpath "$APT_CONFIG")"
cc=${1:?usage: fetch-compiler.sh gcc-N OUTDIR}
out=${2:?usage: fetch-compiler.sh gcc-N OUTDIR}
[[ $cc =~ ^gcc-[0-9]+$ ]] || { echo "fetch-compiler: not a compiler name: $cc" >&2; exit 2; }
mkdir -p "$out/cache"; out=$(realpath "$out")
exec 9>"$out/cache/.lock"
flock 9
[ -x "$out/usr/bin/$cc" ] && exit 0
n=${cc#gcc-}
pkgs=("gcc-$n" "cpp-$n" "gcc-$n-base" "libgcc-$n-dev")
apt-get download --print-uris "${pkgs[@]}" >/dev/null ||
    { echo "fetch-compiler: the configured apt sources do not have ${pkgs[*]}" >&2; exit 1; }
chmod 0777 "$out/cache" # apt downloads as the _apt user
(cd "$out/cache" && apt-get download -q "${pkgs[@]}" >&2)
for p in "${pkgs[@]}"; do dpkg -x "$(find "$out/cache" -maxdepth 1 -name "${p}_*.deb" | head -n1)" "$out"; done
"$out/usr/bin/$cc" --version >/dev/null || { echo "fetch-compiler: the unpacked $cc does not run here" >&2; exit 1; }
echo "fetch-compiler: $out/usr/bin/$cc"
