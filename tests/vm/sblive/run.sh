#!/bin/sh
# Live patches of the superblock and inode functions under a mount loop, with
# gazo.enable_fs_contexts=1 and the test driver recording: a patch of
# security_sb_kern_mount, security_sb_umount, generic_shutdown_super and
# __destroy_inode (tests/livepatch/superblock_patch.h) is enabled, replaced
# by an atomic-replace patch of the same functions and disabled while a loop
# mounts and unmounts a tmpfs. The live-patch helper moves the four hooks
# into each patch and back to ftrace; meanwhile their targets stay in ftrace
# beside the kernel's live-patch operations, so that the calls the kernel
# leaves on the unpatched functions are heard too. Every mount reaches the
# driver's instance setup exactly once and every unmount its instance
# teardown, counted against the loop's own count: for 20 rounds with the
# hooks settled before, in and after the patches, and for the whole loop
# across the first enabling, the atomic replace and the last disabling. Then
# the module unloads clean (on the debug kernel, a lost inode or superblock
# teardown shows there as a context outliving its object).
. /payload/lib.sh
cd /payload || exit 1
prepare_images faults/gazo.ko
LP=/sys/kernel/livepatch
ENABLED=/sys/kernel/tracing/enabled_functions
FUNCS="security_sb_kern_mount security_sb_umount generic_shutdown_super __destroy_inode"
if [ ! -d $LP ] || [ ! -f livepatch/gazo_lp_sb.ko ]; then
    t_fail sblive_prerequisites "no live patching in this kernel or no test patches in the payload"
    exit 0
fi
t_check tracefs_mounted sh -c \
    "grep -q ' /sys/kernel/tracing tracefs ' /proc/mounts || mount -t tracefs nodev /sys/kernel/tracing"
mkdir -p /mnt/l

# Transitions under the loop took up to 45 s on 6.12 under TCG: the
# waits for them are bounded at 90 s.
lp_settled() { [ ! -f "$LP/$1/transition" ] || [ "$(cat "$LP/$1/transition")" != 1 ]; }
lp_gone() { [ ! -d "$LP/$1" ]; }
lp_param() { cat "/sys/module/$1/parameters/$2"; }
# in_ftrace FUNC: our ftrace callback is attached to FUNC (else the hook is
# in a live patch, or nowhere).
in_ftrace() { grep "^$1 " "$ENABLED" | grep -q HobixFtraceSetHook; }
all_in_ftrace() { for _f in $FUNCS; do in_ftrace "$_f" || return 1; done; }
none_in_ftrace() { for _f in $FUNCS; do ! in_ftrace "$_f" || return 1; done; }
# hooked_into_patch CASE: the helper logged the placement of every hook.
hooked_into_patch() {
    for _f in $FUNCS; do expect_dmesg "$1_$_f" "I: [gazo] livepatch: Function <$_f> has been hooked"; done
}

# mount_loop: a tmpfs mounted and unmounted until /tmp/stop-loop exists; the
# rounds so far in /tmp/rounds, failed commands in /tmp/loop.failed.
mount_loop() {
    _n=0
    while [ ! -e /tmp/stop-loop ]; do
        if mount -t tmpfs gzl_loop /mnt/l && umount /mnt/l; then _n=$((_n + 1)); else echo "round $_n" >> /tmp/loop.failed; fi
        echo $_n > /tmp/rounds.new && mv /tmp/rounds.new /tmp/rounds
    done
}
rounds() { cat /tmp/rounds 2>/dev/null || echo 0; }
_rounds_past() { [ "$(rounds)" -ge "$1" ]; }
# more_rounds CASE: the loop makes 20 more rounds (at most 60 s).
more_rounds() {
    _want=$(($(rounds) + 20))
    if wait_until 600 _rounds_past $_want; then t_pass "$1"; else t_fail "$1" "the loop stopped at $(rounds) rounds"; fi
}
reports() { dmesg_since_mark | grep -c "gzt-driver: Instance$1 tmpfs"; }
_reported() { [ "$(reports Setup)" -ge "$1" ] && [ "$(reports Teardown)" -ge "$1" ]; }
# judge CASE ROUNDS: every mount and unmount of ROUNDS reported, once each.
judge() {
    wait_until 100 _reported "$2"
    _s=$(reports Setup) _t=$(reports Teardown)
    echo "sblive: $1: $2 rounds, $_s setups and $_t teardowns reported"
    expect_rc "$1_every_mount_reported" "$2" "$_s"
    expect_rc "$1_every_umount_reported" "$2" "$_t"
}
start_loop() {
    rm -f /tmp/stop-loop /tmp/rounds
    dmesg_mark
    mount_loop &
    loop=$!
    more_rounds "$1_loop_runs"
}
# stop_loop CASE: ends the loop and judges its rounds.
stop_loop() {
    touch /tmp/stop-loop
    wait $loop
    judge "$1" "$(rounds)"
}
# settled CASE: 20 rounds in the foreground, each reported.
settled() {
    dmesg_mark
    _i=0 _ok=0
    while [ $_i -lt 20 ]; do
        mount -t tmpfs gzl_settled /mnt/l && umount /mnt/l && _ok=$((_ok + 1))
        _i=$((_i + 1))
    done
    expect_rc "$1_rounds_succeed" 20 "$_ok"
    judge "$1" 20
}
rm -f /tmp/loop.failed

ktest_load sblive vfsstress enable_fs_contexts=1
ktest_collect vfsstress
t_check hooks_start_in_ftrace all_in_ftrace
settled before_patch

# patch_round CASE PATCH CHECKS SETTLED: PATCH is inserted under the loop
# and its transition awaited, then the function CHECKS tells where the hooks
# went; the loop's rounds are judged, then 20 settled rounds (SETTLED) must
# each run PATCH's own umount body.
patch_round() {
    start_loop "$1"
    t_check "$1_insmod" insmod "livepatch/$2.ko"
    t_check "$1_transition_ends" wait_until 900 lp_settled "$2"
    "$3"
    more_rounds "$1_loop_goes_on"
    stop_loop "$1"
    _umounts=$(lp_param "$2" calls_umount)
    settled "$4"
    [ "$(lp_param "$2" calls_umount)" -ge $((_umounts + 20)) ] && t_pass "$4_umount_body_runs" ||
        t_fail "$4_umount_body_runs" "$(($(lp_param "$2" calls_umount) - _umounts)) calls of 20 rounds"
}

# Enabled: the hooks are moved into the patch before it is enabled.
enabled_hooks() {
    hooked_into_patch enable_hooked
    t_check enable_hooks_left_ftrace none_in_ftrace
}
patch_round enable gazo_lp_sb enabled_hooks patched

# Replaced: the atomic replace takes the hooks over; the replaced patch's
# placements are undone. The hooks stay in patches throughout, so no call
# is lost.
replaced_hooks() {
    t_check replace_old_patch_freed wait_until 900 lp_gone gazo_lp_sb
    expect_dmesg replace_cleaned_up "I: [gazo] livepatch: Cleaning up saved data for security_sb_umount"
    t_check replace_hooks_not_in_ftrace none_in_ftrace
    expect_rc replace_old_patch_routed 0 "$(lp_param gazo_lp_sb misrouted)"
    t_check replace_old_patch_unloads rmmod gazo_lp_sb
}
patch_round replace gazo_lp_sb_replace replaced_hooks replaced

# Disabled: once the unpatching transition ends the hooks are back in ftrace.
start_loop disable
echo 0 > $LP/gazo_lp_sb_replace/enabled
t_check disable_transition_ends wait_until 900 lp_settled gazo_lp_sb_replace
t_check disable_patch_freed wait_until 900 lp_gone gazo_lp_sb_replace
t_check disable_hooks_back_in_ftrace wait_until 900 all_in_ftrace
expect_rc disable_patch_routed 0 "$(lp_param gazo_lp_sb_replace misrouted)"
t_check disable_patch_unloads rmmod gazo_lp_sb_replace
more_rounds disable_loop_goes_on
stop_loop disable
settled after_patches
if [ -e /tmp/loop.failed ]; then t_fail loop_commands_succeed "$(tr '\n' ' ' < /tmp/loop.failed)"; else t_pass loop_commands_succeed; fi

dmesg_mark
ktest_unload sblive vfsstress
expect_absent unload_no_bug_check "BUG in GAZO"
if dmesg_since_mark | grep -E "PushLock count|kalloc chunks count|kmem_cache count|never freed"; then
    t_fail unload_nothing_left "leak report"
else
    t_pass unload_nothing_left
fi
t_check nothing_left_in_ftrace ftrace_clean
