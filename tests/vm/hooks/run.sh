#!/bin/sh
# Hook engine on a real kernel: the test artefact's counting hooks on
# security_sb_umount and uprobe_copy_process, exact counts, a clean ftrace
# state after unload, unload while hooked functions are called on every CPU,
# and the live-patch helper's set-up failure path. The live-patch
# coexistence transcripts run from livepatch.sh when the test patches exist.
. /payload/lib.sh
cd /payload || exit 1

prepare_images
param() { cat "/sys/module/gazo/parameters/$1"; }

# The VM's init mounts tracefs; every ftrace check below needs it.
t_check tracefs_mounted sh -c \
    "grep -q ' /sys/kernel/tracing tracefs ' /proc/mounts || mount -t tracefs nodev /sys/kernel/tracing"
ENABLED=/sys/kernel/tracing/enabled_functions
t_check enabled_functions_readable test -r "$ENABLED"
hooked() { grep -q "^$1\b" "$ENABLED"; }
mkdir -p /mnt/h0 /mnt/h1 /mnt/h2

# --- counting hooks ----------------------------------------------------------
dmesg_mark
expect_rc hooks_load 0 "$(load faults/gazo.ko selftest=hooks)"
t_check umount_hook_in_ftrace hooked security_sb_umount
t_check fork_hook_in_ftrace hooked uprobe_copy_process
if [ -d /sys/kernel/livepatch ]; then
    t_check helper_hooks_klp_enable_patch hooked klp_enable_patch
    t_check helper_hooks_klp_complete_transition hooked klp_complete_transition
fi

before=$(param hook_umount_calls)
i=0 failed=0
while [ $i -lt 1000 ]; do
    mount -t tmpfs none /mnt/h0 && umount /mnt/h0 || failed=$((failed + 1))
    i=$((i + 1))
done
after=$(param hook_umount_calls)
expect_rc tmpfs_cycles_all_succeed 0 "$failed"
expect_rc umount_1000_cycles_1000_calls 1000 "$((after - before))"

before=$(param hook_fork_calls)
i=0
while [ $i -lt 200 ]; do /bin/true; i=$((i + 1)); done
after=$(param hook_fork_calls)
# Every one of the 200 commands is a new process; nothing else may be lost.
if [ $((after - before)) -ge 200 ]; then t_pass forks_counted; else t_fail forks_counted "$((after - before)) of 200"; fi

t_check hooks_unload rmmod gazo
ktest_collect hooks
t_check enabled_functions_empty_after_unload ftrace_clean

# --- hook bodies that fail: the kernel function still runs --------------------
ktest_load hookfail hookfail
expect_absent hookfail_no_bug_check "BUG in GAZO"
ktest_unload hookfail hookfail
expect_dmesg hookfail_failure_logged "the handler of <atomic_notifier_call_chain> failed before calling the original"

# --- unload while hooked functions run on every processor --------------------
loop_mount() { while :; do mount -t tmpfs none "$1" 2>/dev/null && umount "$1"; done; }
loop_fork() { while :; do /bin/true; done; }
loop_mount /mnt/h1 & p1=$!
loop_mount /mnt/h2 & p2=$!
loop_fork & p3=$!
loop_fork & p4=$!
dmesg_mark
# A cycle takes seconds on the debug lane's kernel (KASAN, lockdep, under
# TCG); its detectors want these paths, not their count.
cycles=100
case $(uname -r) in *-gazo-debug) cycles=20 ;; esac
i=0 ok=0
while [ $i -lt $cycles ]; do
    if [ "$(load faults/gazo.ko selftest=hooks)" = 0 ]; then
        sleep 0.05
        rmmod gazo && ok=$((ok + 1))
    fi
    i=$((i + 1))
done
kill $p1 $p2 $p3 $p4
wait 2>/dev/null
umount /mnt/h1 /mnt/h2 2>/dev/null
expect_rc unload_under_load_${cycles}_cycles $cycles "$ok"
t_check enabled_functions_empty_after_cycles ftrace_clean
expect_absent cycles_no_bug_check "BUG in GAZO"
expect_absent cycles_no_test_failure "gazo-ktest: FAIL"

# --- live-patch helper set-up failure ---------------------------------------
if [ -d /sys/kernel/livepatch ]; then
    dmesg_mark
    expect_rc missing_klp_enable_patch_gives_501 -501 "$(load faults/gazo.ko fault=11)"
    expect_dmesg missing_klp_enable_patch_message \
        "E: [gazo] livepatch: Can't setup hook for <klp_enable_patch> with error code -511!"
    # The message has no line feed: the kernel prints it with the next record.
    echo "gazo-test: after the failed load" > /dev/kmsg
    expect_dmesg missing_klp_enable_patch_helper_message "E: [gazo] Can't init livepatch helper!"
    t_check missing_klp_enable_patch_no_hook_left ftrace_clean
    expect_absent missing_klp_enable_patch_not_loaded "I: [gazo] Loaded"
    # Still the clean-up of every failed load: the destructors, then the leak check.
    expect_dmesg missing_klp_enable_patch_unload_banner "[gazo] Unloading base module <"
    expect_dmesg missing_klp_enable_patch_destructors_ran "test: at-exit handler released the constructors' block"
    expect_absent missing_klp_enable_patch_no_leak "BUG in GAZO"
fi

[ -x ./livepatch.sh ] && . ./livepatch.sh
