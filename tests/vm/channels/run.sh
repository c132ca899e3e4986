#!/bin/sh
# The user-space channels: the test artefact's port (/dev/GazoTestComm) with
# its connection files, direct-read files and process files, driven by the
# channel-tests program through the client library; the connect's access
# check; unload refused while a channel file is open.
. /payload/lib.sh
cd /payload || exit 1
./gazo-prepare faults/gazo.ko >/dev/null || t_fail prepare "gazo-prepare failed"

# The tests run from a root-owned tmpfs, so their executable passes the
# connect's access check; copies elsewhere fail it.
chmod 755 / /mnt 2>/dev/null
mkdir -p /mnt/ch && mount -t tmpfs -o mode=755 tmpfs /mnt/ch
mkdir -p /mnt/ch/bin /mnt/ch/data /mnt/ch/ww /mnt/ch/grp
cp channel-tests /mnt/ch/bin/ && chmod 755 /mnt/ch/bin/channel-tests
T=/mnt/ch/bin/channel-tests

# nothing_left NAME: no connection or exit entry outlives what was closed.
nothing_left() {
    _left=$("$T" alive)
    if [ "$_left" = "alive 0 entries 0" ]; then t_pass "nothing_left_after_$1"; else t_fail "nothing_left_after_$1" "$_left"; fi
}

# run_group GROUP ARGS...: the program's PASS/FAIL lines become results.
run_group() {
    "$T" "$@" > /tmp/ch.out 2>&1
    rc=$?
    sed -n 's/^    /    /p' /tmp/ch.out
    while read -r verdict name reason; do
        case $verdict in
            PASS) t_pass "$name" ;;
            FAIL) t_fail "$name" "$reason" ;;
        esac
    done < /tmp/ch.out
    grep -qE '^(PASS|FAIL) ' /tmp/ch.out || t_fail "group_$1" "no results (exit $rc): $(head -c 300 /tmp/ch.out)"
    # Nothing the group opened outlives it.
    nothing_left "$1"
}

ktest_load channels channels
t_check device_node test -c /dev/GazoTestComm

# --- connect and access ----------------------------------------------------------
expect_connect() { # NAME WANT CMD...
    _n=$1; _w=$2; shift 2
    _got=$("$@" 2>&1 | sed -n 's/^connect //p')
    if [ "$_got" = "$_w" ]; then t_pass "$_n"; else t_fail "$_n" "connect gave '$_got', want $_w"; fi
}
expect_connect access_root_binary 0 "$T" connect
dmesg_mark
expect_connect access_euid_1000_refused -13 "$T" connect-as-euid 1000
expect_dmesg access_euid_logged "E: [gazo] VORN: AccessCheck : Invalid user id = 1000"
chmod 777 /mnt/ch/ww && cp "$T" /mnt/ch/ww/t && chmod 755 /mnt/ch/ww/t
dmesg_mark
expect_connect access_world_writable_dir_refused -13 /mnt/ch/ww/t connect
expect_dmesg access_world_writable_logged "E: [gazo] AccessCheck: Invalid path <ww>"
chown 0:1000 /mnt/ch/grp && cp "$T" /mnt/ch/grp/t && chown 0:1000 /mnt/ch/grp/t && chmod 775 /mnt/ch/grp/t
dmesg_mark
expect_connect access_group_writable_binary_refused -13 /mnt/ch/grp/t connect
expect_dmesg access_group_writable_logged "E: [gazo] AccessCheck: Invalid path <t>"
cp "$T" /mnt/ch/bin/o && chmod 757 /mnt/ch/bin/o
expect_connect access_other_writable_binary_refused -13 /mnt/ch/bin/o connect
nothing_left access_checks

# --- protocol, process files, direct-read files ------------------------------------
run_group protocol
run_group process
run_group dio /mnt/ch/data
run_group stress 1000000

# --- unload refused while a channel file is open -----------------------------------
for kind in connection dio process; do
    "$T" hold $kind /mnt/ch/data/mib > /tmp/hold.out 2>&1 &
    holder=$!
    i=0
    while ! grep -q holding /tmp/hold.out && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
    if grep -q holding /tmp/hold.out; then
        if rmmod gazo 2>/dev/null; then
            t_fail "unload_refused_with_${kind}_open" "rmmod succeeded"
            ktest_load "reload_after_$kind" channels
        else
            t_pass "unload_refused_with_${kind}_open"
        fi
    else
        t_fail "unload_refused_with_${kind}_open" "holder: $(cat /tmp/hold.out)"
    fi
    kill $holder; wait $holder 2>/dev/null
    nothing_left "holding_$kind"
done
ktest_unload channels channels
t_check device_node_gone test ! -e /dev/GazoTestComm
umount /mnt/ch
exit 0
