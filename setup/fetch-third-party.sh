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
echo "third-party sources in $out"
