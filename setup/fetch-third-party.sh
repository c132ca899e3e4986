#!/usr/bin/env bash
# Fetches the third-party sources the build compiles (never committed) from
# Debian's source packages into the build folder. Idempotent.
#   fetch-third-party.sh BUILD_DIR
set -euo pipefail
out=$(realpath -m "${1:?usage: fetch-third-party.sh BUILD_DIR}")/third_party
mkdir -p "$out/dl"

fetch_src() { # package -> prints the orig tarball path
    local pkg=$1
    if ! ls "$out/dl/${pkg}_"*.orig.tar.* >/dev/null 2>&1; then
        (cd "$out/dl" && apt-get source --download-only -qq "$pkg" >/dev/null)
    fi
    ls "$out/dl/${pkg}_"*.orig.tar.* | head -n1
}

# LLVM 14's unwinder, C++ ABI library and the parts of libc++ the runtime needs.
if [ ! -f "$out/llvm/.done" ]; then
    tarball=$(fetch_src llvm-toolchain-14)
    rm -rf "$out/llvm" && mkdir -p "$out/llvm"
    tar -xJf "$tarball" -C "$out/llvm" --strip-components=1 --wildcards \
        '*/libunwind/*' '*/libcxxabi/*' '*/libcxx/include/*' '*/libcxx/src/*' '*/libcxx/CREDITS.TXT' '*/libcxx/LICENSE.TXT' 
    touch "$out/llvm/.done"
fi
# Zydis 4's decoder (mount-offset discovery) with the Zycore headers it needs.
# The zycore-c source package's files are sometimes missing from the mirror;
# its headers then come from the same version's -dev package.
if [ ! -f "$out/zydis/.done" ]; then
    tarball=$(fetch_src zydis)
    rm -rf "$out/zydis" && mkdir -p "$out/zydis"
    tar -xzf "$tarball" -C "$out/zydis" --strip-components=1 --wildcards \
        '*/include/*' '*/src/*' '*/LICENSE'
    mkdir -p "$out/zydis/zycore"
    if zsrc=$(fetch_src zycore-c 2>/dev/null); then
        tar -xzf "$zsrc" -C "$out/zydis/zycore" --strip-components=1 --wildcards '*/include/*' '*/LICENSE'
    else
        rm -rf "$out/dl/zycore-deb" && mkdir -p "$out/dl/zycore-deb"
        chmod 0777 "$out/dl/zycore-deb"
        (cd "$out/dl/zycore-deb" && apt-get download -qq libzycore-dev >/dev/null 2>&1)
        dpkg -x "$out/dl/zycore-deb"/libzycore-dev_*.deb "$out/dl/zycore-deb/root"
        cp -r "$out/dl/zycore-deb/root/usr/include" "$out/zydis/zycore/include"
    fi
    [ -f "$out/zydis/zycore/include/Zycore/Defines.h" ] || { echo "fetch-third-party: no Zycore headers" >&2; exit 1; }
    touch "$out/zydis/.done"
fi
echo "third-party sources in $out"
