#!/bin/sh
# Mount-offset discovery against the kernel's type information, and the path,
# process and stack services through the test artefact's in-kernel suites.
. /payload/lib.sh
cd /payload || exit 1

VERSION=$(cat /payload/version-text)
BANNER_LOAD="[gazo] Base module <$VERSION> is loaded"
KO=/payload/faults/gazo.ko

prepare_images
# run_suite SUITE ARGS [COMMAND...]: loads the test artefact with one suite
# (through COMMAND, e.g. chroot or unshare, when given), unloads, collects.
run_suite() {
    _suite=$1; _args=$2; shift 2
    dmesg_mark
    if [ $# -gt 0 ]; then
        _rc=$("$@" | sed -n 's/^rc=//p')
    else
        _rc=$(load $KO "selftest=$_suite" "selftest_args=$_args")
    fi
    expect_rc "load_$_suite" 0 "$_rc"
    rmmod gazo 2>/dev/null
    ktest_collect "$_suite"
}
hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }

# --- mount-offset discovery --------------------------------------------------
# The debug lane's kernel (tests/vm/debug-kernel) is installed from its build
# tree, whose sources give the mount offsets: nothing is discovered at load
# (nor could be: the decoded functions carry KASAN's checks).
case $(uname -r) in *-gazo-debug) with_sources=1 ;; *) with_sources=0 ;; esac
dmesg_mark
expect_rc discovery_product_load 0 "$(load product/gazo.ko)"
if [ $with_sources = 1 ]; then
    expect_absent discovery_not_run_with_sources "(nosrc) symbols offsets"
else
    expect_dmesg discovery_success_line "I: [gazo] Kernel (nosrc) symbols offsets are initialized"
fi
rmmod gazo
members="mount.mnt_master mount.mnt_parent mount.mnt_mountpoint mount.mnt mount.mnt_ns mount.mnt_instance
mnt_namespace.ns.inum"
# shellcheck disable=SC2086
oracle=$(./btf-offsets /sys/kernel/btf/vmlinux $members) || t_fail btf_oracle "cannot read /sys/kernel/btf/vmlinux"
echo "$oracle" | sed 's/^/    btf: /'
args=$(echo "$oracle" | sed 's/^mount\.//; s/^mnt_namespace\.ns\.inum/ns_inum/; s/ /:offset:/' | paste -sd, -)
run_suite mounts "$args"

# A failed discovery: banner, -510, nothing of the load sequence.
dmesg_mark
if [ $with_sources = 1 ]; then
    # No discovery, so its fault point is never reached.
    expect_rc discovery_fault_unreached_with_sources 0 "$(load $KO fault=10)"
    rmmod gazo
else
    expect_rc discovery_failure_rc -510 "$(load $KO fault=10)"
    expect_dmesg discovery_failure_banner "$BANNER_LOAD"
    # The message has no line feed: the next record completes it in the log.
    echo "gazo-test: after failed discovery" > /dev/kmsg
    expect_dmesg discovery_failure_message "E: [gazo] Unable to get mnt_master offset"
    expect_absent discovery_failure_no_load_sequence "Begin loading..."
    # Still the clean-up of every failed load: the destructors, then the leak check.
    expect_dmesg discovery_failure_unload_banner "[gazo] Unloading base module <$VERSION>"
    expect_dmesg discovery_failure_destructors_ran "test: at-exit handler released the constructors' block"
    expect_absent discovery_failure_no_leak "BUG in GAZO"
    t_check discovery_failure_not_loaded sh -c '! grep -q "^gazo " /proc/modules'
fi

# --- paths ---------------------------------------------------------------------
chmod 755 / /mnt 2>/dev/null
mkdir -p /mnt/t1 /mnt/bind /mnt/ac
mount -t tmpfs -o mode=755 tmpfs /mnt/t1
echo a > /mnt/t1/a
mkdir -p /mnt/t1/d/e /mnt/t1/m2 && echo f > /mnt/t1/d/e/f
mount -t tmpfs -o mode=755 tmpfs /mnt/t1/m2 && echo g > /mnt/t1/m2/g
mount --bind /mnt/t1/d /mnt/bind
nsid=$(readlink /proc/self/ns/mnt | tr -dc 0-9)
run_suite paths "$(printf '%s,' \
    root_full:full:/:/ \
    tmpfs_file_full:full:/mnt/t1/a:/mnt/t1/a \
    tmpfs_file_relative:rel:/mnt/t1/a:a \
    tmpfs_file_part:relen:/mnt/t1/a:1 \
    tmpfs_deep_full:full:/mnt/t1/d/e/f:/mnt/t1/d/e/f \
    tmpfs_deep_relative:rel:/mnt/t1/d/e/f:d/e/f \
    tmpfs_deep_part:relen:/mnt/t1/d/e/f:5 \
    tmpfs_root_relative:rel:/mnt/t1: \
    second_mount_full:full:/mnt/t1/m2/g:/mnt/t1/m2/g \
    second_mount_relative:rel:/mnt/t1/m2/g:g \
    second_mount_by_inode:relinode:/mnt/t1/m2/g:g \
    second_mount_by_superblock:bysb:/mnt/t1/m2/g:/mnt/t1/m2/g \
    bind_full:full:/mnt/bind/e/f:/mnt/bind/e/f \
    bind_relative:rel:/mnt/bind/e/f:d/e/f \
    bind_part:relen:/mnt/bind/e/f:3 \
    bind_by_superblock_first_mount:bysb:/mnt/bind/e/f:/mnt/t1/d/e/f \
    namespace_id:nsid:/mnt/t1/a:"$nsid" | sed 's/,$//')"

# chroot into a plain directory of the tmpfs: names are relative to it.
mkdir -p /mnt/t1/jail/etc /mnt/t1/jail/bin && echo j > /mnt/t1/jail/etc/file
cp /payload/modload "$KO" /mnt/t1/jail/
run_suite paths "" chroot /mnt/t1/jail /modload /gazo.ko selftest=paths \
    selftest_args=jail_file_full:full:/etc/file:/etc/file,jail_root_full:full:/:/,jail_file_relative:rel:/etc/file:jail/etc/file

# A private mount namespace with a mount of its own.
mkdir -p /mnt/ns
run_suite paths "" unshare -m sh -c '
    mount -t tmpfs tmpfs /mnt/ns && echo h > /mnt/ns/h
    id=$(readlink /proc/self/ns/mnt | tr -dc 0-9)
    /payload/modload /payload/faults/gazo.ko selftest=paths \
        "selftest_args=ns_own_mount_full:full:/mnt/ns/h:/mnt/ns/h,ns_own_mount_relative:rel:/mnt/ns/h:h,ns_inherited_full:full:/mnt/t1/a:/mnt/t1/a,ns_bind_full:full:/mnt/bind/e/f:/mnt/bind/e/f,ns_id:nsid:/mnt/ns/h:$id,ns_own_mount_not_in_initial:bysb:/mnt/ns/h:-"'
if [ "$(readlink /proc/self/ns/mnt | tr -dc 0-9)" = "$nsid" ] && [ ! -e /mnt/ns/h ]; then
    t_pass ns_mount_stayed_private
else
    t_fail ns_mount_stayed_private "the namespace's mount is visible outside"
fi

# Paths over 4096 and over 65535 bytes, reached as the loader's working directory.
name=$(printf 'd%.0s' $(seq 1 200))
mkdir -p /mnt/t1/long5k /mnt/t1/long66k
cd /mnt/t1/long5k || exit 1
run_suite paths "" /payload/deepdir 25 "$name" /payload/modload $KO selftest=paths \
    "selftest_args=long_5k:cwd:$((14 + 25 * 201)):/mnt/t1/long5k:/$name"
cd /mnt/t1/long66k || exit 1
run_suite paths "" /payload/deepdir 330 "$name" /payload/modload $KO selftest=paths selftest_args=long_66k:cwdfail
expect_dmesg path_too_long_logged "helpers: Exception <Path too long> is caught in GetPath!"
cd /payload || exit 1

# The access check of a path the port would trust.
mount -t tmpfs -o mode=755 tmpfs /mnt/ac
mkdir -p /mnt/ac/usr/bin /mnt/ac/other /mnt/ac/group1000 /mnt/ac/group0
cp /payload/modload /mnt/ac/usr/bin/x && chmod 755 /mnt/ac/usr/bin/x
cp /payload/modload /mnt/ac/usr/bin/u && chown 1000 /mnt/ac/usr/bin/u
chmod 777 /mnt/ac/other && echo > /mnt/ac/other/x
chown 0:1000 /mnt/ac/group1000 && chmod 775 /mnt/ac/group1000 && echo > /mnt/ac/group1000/x
chmod 775 /mnt/ac/group0 && echo > /mnt/ac/group0/x
echo > /tmp/x 2>/dev/null || { mkdir -p /tmp && chmod 1777 /tmp && echo > /tmp/x; }
chmod 1777 /tmp
run_suite paths "$(printf '%s,' \
    access_root_binary:access:/mnt/ac/usr/bin/x:1 \
    access_tmp_refused:access:/tmp/x:0 \
    access_uid1000_refused:access:/mnt/ac/usr/bin/u:0 \
    access_other_writable_refused:access:/mnt/ac/other/x:0 \
    access_group_writable_refused:access:/mnt/ac/group1000/x:0 \
    access_root_group_writable:access:/mnt/ac/group0/x:1 | sed 's/,$//')"
# A tmpfs on /tmp is checked at its own root (named "/"), not at the
# directory it covers.
tmpname=tmp
grep -q ' /tmp ' /proc/mounts && tmpname=/
expect_dmesg access_mode_message "E: [gazo] AccessCheck: Invalid path <$tmpname>, mode <17407 (0x43ff)>"
expect_dmesg access_owner_message "E: [gazo] AccessCheck: Invalid path <u>, owner <1000 (0x3e8)>"
expect_dmesg access_group_message "E: [gazo] AccessCheck: Invalid path <group1000>, mode <16893 (0x41fd)>"

# --- process queries -------------------------------------------------------------
(cd /mnt/t1/d/e && exec env -i GAZO_A=1 GAZO_B=two sleep 1001) &
p_env=$!
big=$(head -c 100000 /dev/zero | tr "\0" x)
env -i "BIG1=$big" "BIG2=$big" sleep 1002 &
p_big=$!
sleep 1003 &
p_kill=$!
sleep 1004 &
p_exit=$!
./threads 1005 > /tmp/threads.out &
p_threads=$!
# Its title runs on into the environment: the kernel's command line is then
# longer than the argument area (and, unlike /proc, ends without the NUL).
env -i GAZO_TITLE=1 ./pststorm retitle 1006 &
p_title=$!
runs() { tr '\0' ' ' < "/proc/$1/cmdline" 2>/dev/null | grep -qx -- "$2 "; }
all_started() {
    runs $p_env "sleep 1001" && runs $p_big "sleep 1002" && runs $p_kill "sleep 1003" &&
        runs $p_exit "sleep 1004" && [ -s /tmp/threads.out ] &&
        [ "$(head -c 1 /proc/$p_title/cmdline 2>/dev/null)" = T ]
}
t_check processes_started wait_until 100 all_started
p_thread=$(cat /tmp/threads.out)
# A kernel thread other than kthreadd: ksoftirqd/0 is always there.
p_kthread=$(for s in /proc/[0-9]*/stat; do read -r l < "$s"; case $l in *"(ksoftirqd/0)"*) echo "${l%% *}";; esac; done)
p_none=999999
run_suite process "$(printf '%s,' \
    image:image:$p_env:"$(readlink /proc/$p_env/exe)" \
    cmdline:cmdline:$p_env:"$(hex /proc/$p_env/cmdline)" \
    cmdline_title_into_environment:cmdline:$p_title:"$(hex /proc/$p_title/cmdline | sed 's/00$//')" \
    cwd:cwd:$p_env:"$(readlink /proc/$p_env/cwd)" \
    environment:environ:$p_env:"$(hex /proc/$p_env/environ)" \
    environment_200k:environbig:$p_big \
    kernel_thread_refused:kthread:$p_kthread \
    terminate_sleeping_child:kill:$p_kill \
    terminate_unknown_pid:nopid:$p_none \
    terminate_thread_not_leader:nopid:$p_thread \
    exiting_process:exiting:$p_exit | sed 's/,$//')"
expect_dmesg environment_200k_logs_bounds "Process pid 0x$(printf %x $p_big), envStart = 0x"
expect_dmesg kthreadd_refusal_logged "pst: Process pid 0x2 can't be terminated!"
wait $p_kill; rc=$?
if [ $rc -eq 137 ]; then t_pass child_killed_by_sigkill; else t_fail child_killed_by_sigkill "exit status $rc"; fi
wait $p_exit
t_check kernel_thread_survives test -d /proc/$p_kthread
t_check kthreadd_survives test -d /proc/2
t_check threaded_process_survives test -d /proc/$p_threads
kill $p_env $p_big $p_threads $p_title 2>/dev/null

# --- stacks and address ranges -----------------------------------------------------
run_suite stacks ""
expect_dmesg stack_dump_header "I: [gazo] ktest-stack: Stack trace:"
expect_dmesg stack_dump_frame "I: [gazo] ktest-stack:    Frame 00: 0x"
expect_dmesg stack_dump_symbols "[gazo])"
expect_dmesg user_stack_printed "I: [gazo] ktest-user:    Frame 00: 0x"
exit 0
