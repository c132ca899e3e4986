#!/usr/bin/env bash
# The set-up's pure logic against made-up machines: the apt entries derived
# from a machine's own (both apt formats, disabled entries, deb-src already
# present, the mirror debootstrap takes) and which build tree find-headers
# picks. Prints GAZO-TEST: PASS|FAIL lines; exits 1 on any failure.
# usage: check-setup.sh
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
pass() { echo "GAZO-TEST: PASS $1"; }
fail() { echo "GAZO-TEST: FAIL $1: $2"; status=1; }

# machine NAME: an empty apt folder; files are written into it by the case.
machine() { rm -rf "$work/$1"; mkdir -p "$work/$1/sources.list.d"; echo "$work/$1"; }
derive() { GAZO_APT_ETC=$etc bash "$root/setup/derived-sources.sh" "$@" 2>"$work/err"; }
expect() { # NAME EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "$(printf 'expected:\n%s\ngot:\n%s' "$2" "$3")"; fi
}

# A Debian 12 installer's one-line list with deb-src for the main suite
# only, an option list, a commented-out entry and a foreign archive.
etc=$(machine oneline)
cat > "$etc/sources.list" <<'E'
# deb cdrom:[Debian GNU/Linux 12]/ bookworm main
deb http://mirror.invalid/debian/ bookworm main non-free-firmware
deb-src http://mirror.invalid/debian/ bookworm main non-free-firmware
deb [arch=amd64 signed-by=/k/sec.gpg] http://mirror.invalid/debian-security bookworm-security main
#deb http://mirror.invalid/debian/ bookworm-backports main
deb http://mirror.invalid/debian/ bookworm-updates main non-free-firmware
E
echo 'deb http://other.invalid/apt stable main' > "$etc/sources.list.d/other.list"
expect derived_src_skips_present_and_foreign "Types: deb-src
URIs: http://mirror.invalid/debian-security
Suites: bookworm-security
Components: main
Signed-By: /k/sec.gpg

Types: deb-src
URIs: http://mirror.invalid/debian/
Suites: bookworm-updates
Components: main non-free-firmware" "$(derive deb-src)"
expect derived_one_line_bullseye "deb http://mirror.invalid/debian/ bullseye main non-free-firmware
deb [signed-by=/k/sec.gpg] http://mirror.invalid/debian-security bullseye-security main
deb http://mirror.invalid/debian/ bullseye-updates main non-free-firmware" "$(derive --one-line deb bullseye)"
expect derived_mirror_is_main_suite "http://mirror.invalid/debian/" "$(derive --mirror)"

# deb822: several suites and types in one stanza, a disabled stanza, the
# project's own file (never read back), comments between fields.
etc=$(machine deb822)
cat > "$etc/sources.list.d/debian.sources" <<'E'
Types: deb-src deb
# a comment inside the stanza
URIs: http://local.invalid/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://disabled.invalid/debian
Suites: bookworm-backports
Components: main
Enabled: no
E
printf 'Types: deb-src\nURIs: http://local.invalid/debian\nSuites: bookworm-security\nComponents: main\n' \
    > "$etc/sources.list.d/gazo-dev.sources"
expect derived_deb822_all_present "" "$(derive deb-src)"
expect derived_deb822_one_stanza "Types: deb
URIs: http://local.invalid/debian
Suites: bullseye bullseye-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" "$(derive deb bullseye)"

# No bookworm entry at all: a clear failure, never an empty success.
etc=$(machine none)
echo 'deb http://mirror.invalid/debian/ trixie main' > "$etc/sources.list"
if derive deb-src >/dev/null; then fail derived_no_bookworm_fails "succeeded"
elif grep -q 'no Debian bookworm entry' "$work/err"; then pass derived_no_bookworm_fails
else fail derived_no_bookworm_fails "$(cat "$work/err")"; fi
if derive deb-src BAD_RELEASE >/dev/null 2>&1; then fail derived_bad_release_refused "succeeded"
else pass derived_bad_release_refused; fi

# find-headers: the tree make deps unpacked comes first, a tree of another
# release does not count, and nothing found is a failure naming the kernel.
fake_tree() { # DIR RELEASE
    mkdir -p "$1/include/generated"; : > "$1/Makefile"
    echo "#define UTS_RELEASE \"$2\"" > "$1/include/generated/utsrelease.h"
}
# A kernel whose headers the machine may have installed too (they must lose).
kver=$(head -n1 /var/lib/gazo-dev/kernels 2>/dev/null || true); kver=${kver:-9.9.9-gazo-fake}
fake_tree "$work/b1/headers/$kver/usr/src/linux-headers-$kver" "$kver"
expect find_headers_unpacked_first "$work/b1/headers/$kver/usr/src/linux-headers-$kver" \
    "$(BUILD=$work/b1 "$root/installer/find-headers.sh" "$kver" 2>/dev/null)"
kver=9.9.9-gazo-fake
fake_tree "$work/b2/headers/$kver/usr/src/linux-headers-$kver" "9.9.8-other"
if out=$(BUILD=$work/b2 "$root/installer/find-headers.sh" "$kver" 2>"$work/err"); then
    fail find_headers_wrong_release_refused "took $out"
elif grep -q "configured for 9.9.8-other, not $kver" "$work/err" && grep -q "kernel $kver is not supported" "$work/err"; then
    pass find_headers_wrong_release_refused
else fail find_headers_wrong_release_refused "$(cat "$work/err")"; fi
exit $status
