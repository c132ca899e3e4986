#!/usr/bin/env bash
# The README's set-up, tried as a new user would on a fresh Debian 12: builds
# a minimal bookworm root (debootstrap --variant=minbase) under BUILD, with
# the machine's own Debian apt entries and mirror, copies the project's files
# into /root/gazo there and runs the commands of the README's set-up block
# in it, one after another, in a chroot (QEMU runs inside it, TCG). Then
# checks that the root's /boot, /vmlinuz, /initrd.img and boot-loader
# configuration are as before and that no kernel image package was
# installed. Ends with "fresh-machine-check: passed" or "... failed".
#
# usage: fresh-machine-check.sh BUILD [LAST]
#   LAST: stop after the README command that ends with it (e.g. "demo")
# The mounts (/proc, /sys, /dev) live in a mount namespace of their own and
# vanish with it; the previous root is removed at the start of a run.
# GAZO_MAX_VMS and GAZO_KERNEL_JOBS, when set, are handed to the commands.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=$(realpath -m "${1:?usage: fresh-machine-check.sh BUILD [LAST]}")
last=${2:-}
work=$build/fresh-machine root=$build/fresh-machine/root
[ "$(id -u)" = 0 ] || { echo "fresh-machine-check: run as root" >&2; exit 2; }
mkdir -p "$work"
exec 9>"$work/.lock"
flock -n 9 || { echo "fresh-machine-check: another run holds $work" >&2; exit 1; }

# The README's set-up: the lines of the sh block after its "fresh machine"
# heading, comments dropped.
mapfile -t steps < <(awk '
    /^## / { inside = (tolower($0) ~ /fresh/) ; next }
    inside && /^```sh/ { block = 1; next }
    block && /^```/ { exit }
    block { sub(/[ \t]*#.*/, ""); if ($0 != "") print }' "$repo/README.md")
[ ${#steps[@]} -gt 0 ] || { echo "fresh-machine-check: README.md has no set-up block" >&2; exit 1; }

log() { echo "fresh-machine-check: $*"; }
mirror=$("$here/derived-sources.sh" --mirror)
# A proxy the machine's apt uses serves debootstrap too.
proxy=
eval "$(apt-config shell proxy Acquire::http::Proxy)"
if ! command -v debootstrap >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

if grep -qF " $root" /proc/self/mountinfo; then
    echo "fresh-machine-check: something is mounted under $root; not removing it" >&2; exit 1
fi
rm -rf "$root"
log "debootstrap --variant=minbase bookworm from the machine's mirror (log: $work/debootstrap.log)"
start=$SECONDS
http_proxy=$proxy debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; echo "fresh-machine-check: debootstrap failed" >&2; exit 1; }
log "root ready in $(( SECONDS - start )) s"

# The machine's Debian entries, one-line, as Debian 12's installer writes them.
"$here/derived-sources.sh" --one-line deb bookworm > "$root/etc/apt/sources.list"
[ -z "$proxy" ] || printf 'Acquire::http::Proxy "%s";\n' "$proxy" > "$root/etc/apt/apt.conf.d/01proxy"
# No service a package installs may start from inside the chroot.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"

# The project's files as a clone would have them (tracked and new, not the
# build folder or anything ignored), with the changes not yet committed.
mkdir -p "$root/root/gazo"
(cd "$repo" && git ls-files -z -co --exclude-standard | xargs -0 -I{} sh -c '[ ! -e "$1" ] || printf "%s\0" "$1"' _ {} |
    tar --null -T - -cf -) | tar -C "$root/root/gazo" -xf -

boot_state() { # what decides which kernel the root would boot
    (cd "$root" && {
        ls -lA --time-style=+ boot vmlinuz* initrd.img* 2>/dev/null || true
        find boot etc/default/grub etc/default/grub.d etc/kernel-img.conf -type f -exec sha256sum {} + 2>/dev/null | sort || true
    })
}
boot_state > "$work/boot-before"

env_keep=()
for v in GAZO_MAX_VMS GAZO_KERNEL_JOBS; do [ -z "${!v:-}" ] || env_keep+=("$v=${!v}"); done
in_root() { # COMMAND: runs it in the project's folder inside the root
    unshare --mount --propagation private -- bash -c '
        set -e; root=$1; shift
        mount -t proc proc "$root/proc"
        mount -t sysfs sysfs "$root/sys"
        mount --bind /dev "$root/dev"
        mount --bind /dev/pts "$root/dev/pts"
        mount -t tmpfs tmpfs "$root/dev/shm"
        exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"' _ "$root" \
        "${env_keep[@]}" /bin/bash -c "cd /root/gazo && $1"
}

failed=0 summary=()
for step in "${steps[@]}"; do
    log "running: $step (log: $work/run.log)"
    start=$SECONDS
    if in_root "$step" >>"$work/run.log" 2>&1; then rc=0; else rc=$?; fi
    summary+=("$step: exit $rc, $(( SECONDS - start )) s")
    log "${summary[-1]}"
    if [ $rc != 0 ]; then tail -n 30 "$work/run.log"; failed=1; break; fi
    [ -z "$last" ] || [[ $step != *"$last" ]] || break
done
grep -a -E '^check: [0-9]+ passed, [0-9]+ failed' "$work/run.log" | tail -n1 | sed 's/^/fresh-machine-check: /' || true

boot_state > "$work/boot-after"
if ! diff -u "$work/boot-before" "$work/boot-after"; then
    log "the root's /boot, kernel links or boot-loader configuration changed"; failed=1
fi
images=$(chroot "$root" dpkg-query -W -f='${Status} ${Package}\n' 'linux-image-*' 2>/dev/null | sed -n 's/^install ok installed //p' || true)
if [ -n "$images" ]; then log "kernel image packages were installed: $images"; failed=1; fi
if [ $failed = 0 ]; then log passed; else log failed; fi
exit $failed
