# Live-patch coexistence, sourced by run.sh (needs its helpers). Each case
# compares the kernel log with an expected transcript, as the kernel's own
# live-patch self-tests do, and checks that calls reach the hook and the
# patched body. The patches replace uprobe_copy_process (tests/livepatch).
[ -d /sys/kernel/livepatch ] && [ -f livepatch/gazo_lp_a.ko ] || return 0
LP=/sys/kernel/livepatch

lp_settled() { [ ! -f "$LP/$1/transition" ] || [ "$(cat "$LP/$1/transition")" != 1 ]; }
lp_gone() { [ ! -d "$LP/$1" ]; }
# lp_wait NAME: until the patch's transition has ended (at most 30 s; fails
# when it has not).
lp_wait() { wait_until 300 lp_settled "$1"; }
lp_load() { insmod "livepatch/$1.ko" && lp_wait "$1"; }
lp_unload() { # NAME: disable (if still there), wait until the kernel freed it, rmmod
    if [ -d "$LP/$1" ]; then echo 0 > "$LP/$1/enabled"; lp_wait "$1"; fi
    wait_until 300 lp_gone "$1"
    rmmod "$1"
}
lp_calls() { cat "/sys/module/$1/parameters/calls"; }
# expect_routed CASE NAME: no call reached the patch's replacement for a task
# the kernel keeps on the older code (the replacement counts such calls).
expect_routed() {
    _m=$(cat "/sys/module/$2/parameters/misrouted")
    if [ "$_m" = 0 ]; then t_pass "$1"; else t_fail "$1" "$_m calls of $2 came before the kernel routed to it"; fi
}
forks() { _j=0; while [ $_j -lt 20 ]; do /bin/true; _j=$((_j + 1)); done; }
gazo_on() { [ "$(load faults/gazo.ko selftest=hooks)" = 0 ]; }
fork_hook_type() { # ftrace when our callback is attached to the function
    grep "^uprobe_copy_process" "$ENABLED" | grep -q HobixFtraceSetHook && echo ftrace && return
    grep -q "^uprobe_copy_process" "$ENABLED" && echo livepatch && return
    echo none
}
# ftrace_users: how many sets of ftrace operations hold uprobe_copy_process.
# In a patch the hook keeps its target in ftrace beside the kernel's
# live-patch operations (2), unless it could not (1).
ftrace_users() { sed -n 's/^uprobe_copy_process[^(]*(\([0-9]*\)).*/\1/p' "$ENABLED"; }
expect_ftrace_users() { # NAME COUNT
    _got=$(ftrace_users)
    if [ "$_got" = "$2" ]; then t_pass "$1"; else t_fail "$1" "uprobe_copy_process: $(grep "^uprobe_copy_process" "$ENABLED")"; fi
}
expect_fork_hook() { # NAME ftrace|livepatch
    _got=$(fork_hook_type)
    if [ "$_got" = "$2" ]; then t_pass "$1"; else t_fail "$1" "uprobe_copy_process is hooked by $_got"; fi
}
# expect_forks_hooked NAME: 20 forks reach the hook.
expect_forks_hooked() {
    _h0=$(param hook_fork_calls); forks; _h1=$(param hook_fork_calls)
    [ $((_h1 - _h0)) -ge 20 ] && t_pass "$1" || t_fail "$1" "hook $((_h1 - _h0)) of 20"
}
# expect_hooked_beside_patch CASE PATCH: the hook sits in PATCH with its
# target kept in ftrace beside it, and 20 forks reach both the hook and
# PATCH's replacement.
expect_hooked_beside_patch() {
    expect_ftrace_users "$1_target_kept_beside_patch" 2
    _h0=$(param hook_fork_calls); _p0=$(lp_calls "$2")
    forks
    _h1=$(param hook_fork_calls); _p1=$(lp_calls "$2")
    [ $((_h1 - _h0)) -ge 20 ] && t_pass "$1_calls_reach_hook" || t_fail "$1_calls_reach_hook" "hook $((_h1 - _h0)) of 20"
    [ $((_p1 - _p0)) -ge 20 ] && t_pass "$1_calls_reach_patched_body" ||
        t_fail "$1_calls_reach_patched_body" "patch $((_p1 - _p0)) of 20"
}

# transcript NAME: the module's and the kernel's live-patch lines since the
# mark, addresses masked, against the expected text on standard input. The
# end of klp_enable_patch is left out: the transition may finish before it
# returns or later in the kernel's worker (checked on its own instead).
transcript() {
    dmesg_since_mark | sed -n 's/^\[ *[0-9.]*\] //p' | grep -E 'livepatch|gazo_lp' |
        grep -vE 'gazo-ktest|taint|signature and/or|klp_enable_patch call has been finished' |
        sed -E 's/0x[0-9a-f]{8,}/ADDR/g; s/\b[0-9a-f]{16}\b/ADDR/g' > /tmp/got.$$
    cat > /tmp/want.$$
    if diff -u /tmp/want.$$ /tmp/got.$$ > /tmp/diff.$$; then
        t_pass "$1"
    else
        sed 's/^/    | /' /tmp/diff.$$
        t_fail "$1" "transcript differs"
    fi
    rm -f /tmp/got.$$ /tmp/want.$$ /tmp/diff.$$
}

# (a) module first, then the patch ------------------------------------------
gazo_on
dmesg_mark
lp_load gazo_lp_a
expect_fork_hook a_hook_moved_into_patch livepatch
expect_hooked_beside_patch a gazo_lp_a
expect_dmesg a_klp_enable_patch_result "I: [gazo] livepatch: klp_enable_patch call has been finished with code 0x0"
transcript a_transcript <<'T'
I: [gazo] livepatch: Before call klp_enable_patch for ADDR...
I: [gazo] livepatch: Processing incoming patch ADDR...
I: [gazo] livepatch: Begin hooking of function <uprobe_copy_process>
I: [gazo] livepatch: Hook type has been switched from <Ftrace> to <LivePatch>
I: [gazo] livepatch: Function <uprobe_copy_process> has been hooked
livepatch: enabling patch 'gazo_lp_a'
livepatch: 'gazo_lp_a': starting patching transition
I: [gazo] livepatch: Completed transition to patched(1) for patch ADDR
livepatch: 'gazo_lp_a': patching complete
I: [gazo] livepatch: Processing patch ADDR post patch...
T

# (b) disabling the patch switches back -------------------------------------
dmesg_mark
lp_unload gazo_lp_a
expect_fork_hook b_hook_back_in_ftrace ftrace
expect_forks_hooked b_calls_reach_hook
transcript b_transcript <<'T'
livepatch: 'gazo_lp_a': starting unpatching transition
I: [gazo] livepatch: Completed transition to unpatched(0) for patch ADDR
livepatch: 'gazo_lp_a': unpatching complete
I: [gazo] livepatch: Processing patch ADDR post unpatch...
I: [gazo] livepatch: Begin un-hooking of function <uprobe_copy_process>
I: [gazo] livepatch: No one livepatch is hooked by handler ADDR
I: [gazo] livepatch: Hook type has been switched from <LivePatch> to <Ftrace>
I: [gazo] livepatch: patch ADDR post unpatch has been processed
T
rmmod gazo

# (c) patch first, then the module -------------------------------------------
lp_load gazo_lp_a
dmesg_mark
gazo_on
expect_fork_hook c_hook_placed_into_patch livepatch
expect_hooked_beside_patch c gazo_lp_a
transcript c_transcript <<'T'
E: [gazo] livepatch: Hook type is already <Ftrace>
I: [gazo] livepatch: Begin setuping function <uprobe_copy_process> for all livepatches...
I: [gazo] livepatch: Function <uprobe_copy_process> has been setup in all livepatches
I: [gazo] livepatch: Hook for livepatched <uprobe_copy_process> is set
T

# (d) rmmod with the patch enabled -------------------------------------------
dmesg_mark
t_check d_unload_with_patch rmmod gazo
p0=$(lp_calls gazo_lp_a); forks; p1=$(lp_calls gazo_lp_a)
[ $((p1 - p0)) -ge 20 ] && t_pass d_patch_body_restored || t_fail d_patch_body_restored "patch $((p1 - p0)) of 20"
t_check d_patch_disables_and_unloads lp_unload gazo_lp_a
t_check d_nothing_left_in_ftrace ftrace_clean
transcript d_transcript <<'T'
I: [gazo] livepatch: Begin removing handler from all livepatches...
I: [gazo] livepatch: Handler ADDR has been removed from all livepatches
livepatch: 'gazo_lp_a': starting unpatching transition
livepatch: 'gazo_lp_a': unpatching complete
T

# (e) an atomic-replace patch over two patches ------------------------------
gazo_on
lp_load gazo_lp_a
lp_load gazo_lp_b
dmesg_mark
lp_load gazo_lp_replace
i=0; while { [ -d $LP/gazo_lp_a ] || [ -d $LP/gazo_lp_b ]; } && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
h0=$(param hook_fork_calls); a0=$(lp_calls gazo_lp_a); b0=$(lp_calls gazo_lp_b); r0=$(lp_calls gazo_lp_replace)
forks
h1=$(param hook_fork_calls); a1=$(lp_calls gazo_lp_a); b1=$(lp_calls gazo_lp_b); r1=$(lp_calls gazo_lp_replace)
[ $((h1 - h0)) -ge 20 ] && t_pass e_calls_reach_hook || t_fail e_calls_reach_hook "hook $((h1 - h0)) of 20"
[ $((r1 - r0)) -ge 20 ] && t_pass e_calls_reach_replacing_body || t_fail e_calls_reach_replacing_body "$((r1 - r0)) of 20"
[ "$a1" = "$a0" ] && [ "$b1" = "$b0" ] && t_pass e_replaced_bodies_unused || t_fail e_replaced_bodies_unused "a $((a1 - a0)) b $((b1 - b0))"
expect_routed e_replacing_body_only_when_routed gazo_lp_replace
transcript e_transcript <<'T'
I: [gazo] livepatch: Before call klp_enable_patch for ADDR...
I: [gazo] livepatch: Processing incoming patch ADDR...
I: [gazo] livepatch: Patch ADDR for module ADDR will replace all other patches!
I: [gazo] livepatch: Begin hooking of function <uprobe_copy_process>
I: [gazo] livepatch: Function <uprobe_copy_process> has been hooked
livepatch: enabling patch 'gazo_lp_replace'
livepatch: 'gazo_lp_replace': starting patching transition
I: [gazo] livepatch: Completed transition to patched(1) for patch ADDR
livepatch: 'gazo_lp_replace': patching complete
I: [gazo] livepatch: Processing patch ADDR post patch...
I: [gazo] livepatch: Cleaning up saved data for uprobe_copy_process : ADDR
I: [gazo] livepatch: Cleaning up saved data for uprobe_copy_process : ADDR
T
t_check e_replaced_patches_unload sh -c 'rmmod gazo_lp_a && rmmod gazo_lp_b'
dmesg_mark
t_check e_unload_module rmmod gazo
t_check e_replacing_patch_unloads lp_unload gazo_lp_replace
t_check e_nothing_left_in_ftrace ftrace_clean

# (f) a patch over a hooked patch whose enabling takes its time, then refused
# by its pre-patch callback: while the kernel keeps every task on the older
# patch, and for good once it refuses, calls through the hook run the older
# patch's code, never the incoming one's.
lp_fork_loop() { while :; do /bin/true; /bin/true; sleep 0.02; done; }
gazo_on
lp_load gazo_lp_a
lp_fork_loop & q1=$!
dmesg_mark
if insmod livepatch/gazo_lp_slow.ko refuse=1 delay_ms=500 2>/dev/null; then
    t_fail f_refused_patch_not_loaded "the refused patch loaded"; lp_unload gazo_lp_slow
else
    t_pass f_refused_patch_not_loaded
fi
expect_dmesg f_refused_by_callback "livepatch: pre-patch callback failed for object 'vmlinux'"
expect_absent f_refused_body_never_ran "gazo_lp_slow: replacement ran for a task the kernel keeps on the older code"
h0=$(param hook_fork_calls); a0=$(lp_calls gazo_lp_a); forks; h1=$(param hook_fork_calls); a1=$(lp_calls gazo_lp_a)
[ $((h1 - h0)) -ge 20 ] && [ $((a1 - a0)) -ge 20 ] && t_pass f_refused_calls_back_on_older ||
    t_fail f_refused_calls_back_on_older "hook $((h1 - h0)), older patch $((a1 - a0)) of 20"
t_check f_slow_patch_loads lp_load gazo_lp_slow
expect_routed f_slow_body_only_when_routed gazo_lp_slow
s0=$(lp_calls gazo_lp_slow); forks; s1=$(lp_calls gazo_lp_slow)
[ $((s1 - s0)) -ge 20 ] && t_pass f_slow_calls_reach_new_body || t_fail f_slow_calls_reach_new_body "$((s1 - s0)) of 20"
kill $q1; wait $q1 2>/dev/null
t_check f_slow_unloads lp_unload gazo_lp_slow
t_check f_older_unloads lp_unload gazo_lp_a
t_check f_unload_module rmmod gazo
t_check f_nothing_left_in_ftrace ftrace_clean

# (g) a patch over a hooked patch whose transition is held up by a thread that
# stays in one of its functions: that thread's forks (it is kept on the
# unpatched side) run the older patch's code, the tasks already switched the
# incoming patch's, as the kernel routes them; once the thread is released the
# transition ends and every fork runs the incoming patch's code.
holder=/sys/module/gazo_lp_holder/parameters
gazo_on
lp_load gazo_lp_a
t_check g_holder_loads insmod livepatch/gazo_lp_holder.ko
t_check g_held_patch_loads insmod livepatch/gazo_lp_held.ko
held_pending() { [ "$(cat $LP/gazo_lp_held/transition 2>/dev/null)" = 1 ]; }
t_check g_transition_pending held_pending
a0=$(lp_calls gazo_lp_a); n0=$(lp_calls gazo_lp_held)
echo 20 > $holder/spawn
spawned20() { [ "$(cat $holder/spawned)" -ge 20 ]; }
t_check g_held_thread_forked wait_until 300 spawned20
a1=$(lp_calls gazo_lp_a); n1=$(lp_calls gazo_lp_held)
forks
a2=$(lp_calls gazo_lp_a); n2=$(lp_calls gazo_lp_held)
t_check g_still_pending held_pending
expect_routed g_held_body_only_when_routed gazo_lp_held
[ $((a1 - a0)) -ge 20 ] && t_pass g_unswitched_thread_runs_older ||
    t_fail g_unswitched_thread_runs_older "older patch $((a1 - a0)), incoming $((n1 - n0)) of 20"
[ $((n2 - n1)) -ge 20 ] && t_pass g_switched_tasks_run_incoming ||
    t_fail g_switched_tasks_run_incoming "incoming patch $((n2 - n1)), older $((a2 - a1)) of 20"
echo 1 > $holder/release
t_check g_transition_ends lp_wait gazo_lp_held
n3=$(lp_calls gazo_lp_held); forks; n4=$(lp_calls gazo_lp_held)
[ $((n4 - n3)) -ge 20 ] && t_pass g_after_transition_incoming || t_fail g_after_transition_incoming "$((n4 - n3)) of 20"
expect_routed g_held_body_routed_throughout gazo_lp_held
t_check g_held_unloads lp_unload gazo_lp_held
t_check g_holder_unloads rmmod gazo_lp_holder
t_check g_older_unloads lp_unload gazo_lp_a
t_check g_unload_module rmmod gazo
t_check g_nothing_left_in_ftrace ftrace_clean

# (h) an atomic replace that does not carry the hooked function (a patch of
# the superblock functions over the hooked fork patch): the kernel returns
# the function to its unpatched code and frees the replaced patch, so the
# hook's placement in it is undone and the hook goes back to ftrace; the
# replaced patch's module then unloads and forks still reach the hook.
gazo_on
lp_load gazo_lp_a
expect_fork_hook h_hook_in_patch livepatch
dmesg_mark
t_check h_replace_loads lp_load gazo_lp_sb_replace
t_check h_replaced_patch_freed wait_until 300 lp_gone gazo_lp_a
expect_fork_hook h_hook_back_in_ftrace ftrace
t_check h_replaced_patch_unloads rmmod gazo_lp_a
expect_forks_hooked h_calls_reach_hook
t_check h_replace_unloads lp_unload gazo_lp_sb_replace
t_check h_unload_module rmmod gazo
t_check h_nothing_left_in_ftrace ftrace_clean
expect_absent h_no_bug_check "BUG in GAZO"

# A placement that fails (no memory) keeps the hook in ftrace instead of
# leaving the function intercepted nowhere; the patch, which cannot share the
# function with the hook, then fails to load and nothing is left behind.
if [ "$(load faults/gazo.ko selftest=hooks fault=12)" = 0 ]; then
    dmesg_mark
    if insmod livepatch/gazo_lp_a.ko 2>/dev/null; then t_fail placement_failure_refuses_patch "patch loaded"; lp_unload gazo_lp_a
    else t_pass placement_failure_refuses_patch; fi
    expect_dmesg placement_failure_logged "E: [gazo] livepatch: Can't alloc saved data"
    expect_dmesg placement_failure_restores_ftrace \
        "E: [gazo] livepatch: Can't place hook <uprobe_copy_process> into livepatch, restoring <Ftrace> mode"
    expect_fork_hook placement_failure_hook_in_ftrace ftrace
    expect_forks_hooked placement_failure_still_intercepted
    t_check placement_failure_unload rmmod gazo
    t_check placement_failure_nothing_left sh -c "[ ! -d $LP/gazo_lp_a ]"
    t_check placement_failure_nothing_in_ftrace ftrace_clean
else
    t_fail placement_failure_load "test artefact with fault=12 did not load"
fi

# The gap set refused (fault 26): logged, and the hook still moves into the
# patch and back, as it would without the set.
if [ "$(load faults/gazo.ko selftest=hooks fault=26)" = 0 ]; then
    dmesg_mark
    t_check gap_refused_patch_loads lp_load gazo_lp_a
    expect_dmesg gap_refused_logged \
        "E: [gazo] livepatch: Can't keep <uprobe_copy_process> in ftrace beside livepatches"
    expect_fork_hook gap_refused_hook_in_patch livepatch
    expect_ftrace_users gap_refused_only_the_patch 1
    expect_forks_hooked gap_refused_calls_reach_hook
    t_check gap_refused_patch_unloads lp_unload gazo_lp_a
    expect_fork_hook gap_refused_hook_back_in_ftrace ftrace
    t_check gap_refused_unload rmmod gazo
    t_check gap_refused_nothing_in_ftrace ftrace_clean
else
    t_fail gap_refused_load "test artefact with fault=26 did not load"
fi

# Mode switches while hooked calls run on every processor: a reference taken
# by one path and dropped by the other would hang the unload or stop the kernel.
# The loops pause briefly so that every task reaches a point where the
# kernel can finish each transition.
lp_fork_loop & q1=$!
lp_fork_loop & q2=$!
gazo_on
dmesg_mark
i=0 switched=0
while [ $i -lt 5 ]; do
    lp_load gazo_lp_a && [ "$(fork_hook_type)" = livepatch ] && lp_unload gazo_lp_a &&
        [ "$(fork_hook_type)" = ftrace ] && switched=$((switched + 1))
    i=$((i + 1))
done
expect_rc switch_stress_5_round_trips 5 "$switched"
t_check switch_stress_unload rmmod gazo
kill $q1 $q2; wait 2>/dev/null
expect_absent switch_stress_no_bug_check "BUG in GAZO"
t_check switch_stress_nothing_left ftrace_clean

# (i) a patch of a hooked function comes, is replaced or goes while the
# module unloads: the unload's stop of the umount hook is held open by an
# unmount that stays inside the hook (as a verdict wait would keep it), and
# the patch change happens while that hook is stopping. The live-patch
# helper must leave the stopping hook alone: neither placed into the patch
# (the patch would then call the unloaded module) nor sent back to ftrace
# from there. The hook is stopped, or leaves as the product's stops let
# hooks leave: then its target stays in ftrace's filter, so a patch of it
# is refused until the unload ends. Afterwards the unload ends, nothing of
# the module is on ftrace, unmounts run the patch's own body, the patches
# go and the module loads and unloads again.
gazo_set() { echo "$2" > "/sys/module/gazo/parameters/$1"; }
_held() { [ "$(param hook_umount_held)" -ge 1 ]; }
_stop_seen() { [ "$(param hook_umount_stop_seen)" = 1 ]; }
_ended() { [ -s "$1" ]; }
_none_of_ours() { ! grep -q HobixFtrace "$ENABLED"; }
_freed_and_removed() { wait_until 900 lp_gone "$1" && rmmod "$1"; }
sb_calls() { cat "/sys/module/$1/parameters/calls_umount"; }
stopping_case() { # NAME stop|leave PATCH_BEFORE|- enable|refused|replace|disable PATCH_AFTER|-
    _c=$1
    _leaves=0; [ "$2" = leave ] && _leaves=1
    if [ "$(load faults/gazo.ko selftest=hooks hook_umount_leaves=$_leaves)" != 0 ]; then
        t_fail "${_c}_load" "test artefact did not load"; return
    fi
    [ "$3" = - ] || t_check "${_c}_patch_before" lp_load "$3"
    mount -t tmpfs none /mnt/h0
    rm -f /tmp/umount.rc /tmp/rmmod.rc
    { sh -c 'echo $$ > /sys/module/gazo/parameters/hook_umount_holder && exec umount /mnt/h0'
      echo $? > /tmp/umount.rc; } &
    t_check "${_c}_umount_held" wait_until 300 _held
    dmesg_mark
    { rmmod gazo; echo $? > /tmp/rmmod.rc; } &
    t_check "${_c}_stop_began" wait_until 300 _stop_seen
    # The transition the change begins ends only after the unload: the
    # kernel cannot switch the tasks waiting inside the module's code.
    case $4 in
    enable|replace) t_check "${_c}_patch_inserted" insmod "livepatch/$5.ko" ;;
    refused) if insmod "livepatch/$5.ko" 2>/dev/null; then t_fail "${_c}_patch_refused" "patch loaded"
             else t_pass "${_c}_patch_refused"; fi ;;
    disable) t_check "${_c}_patch_disabling" sh -c "echo 0 > $LP/$3/enabled" ;;
    esac
    gazo_set hook_umount_release 1
    t_check "${_c}_umount_ends" wait_until 300 _ended /tmp/umount.rc
    expect_rc "${_c}_umount_succeeds" 0 "$(cat /tmp/umount.rc)"
    t_check "${_c}_unload_ends" wait_until 600 _ended /tmp/rmmod.rc
    expect_rc "${_c}_unload_succeeds" 0 "$(cat /tmp/rmmod.rc)"
    case $4 in
    enable|replace) t_check "${_c}_transition_ends" wait_until 900 lp_settled "$5" ;;
    disable) t_check "${_c}_patch_disabled" wait_until 900 lp_gone "$3" ;;
    esac
    expect_absent "${_c}_stopping_hook_not_placed" "Function <security_sb_umount> has been hooked"
    expect_absent "${_c}_stopping_hook_not_switched" "Hook type has been switched from <LivePatch> to <Ftrace>"
    t_check "${_c}_nothing_of_ours_in_ftrace" _none_of_ours
    [ "$4" != refused ] || t_check "${_c}_patch_loads_after_unload" lp_load "$5"
    if [ "$5" != - ]; then
        _p0=$(sb_calls "$5")
        _j=0 _ok=0
        while [ $_j -lt 20 ]; do mount -t tmpfs none /mnt/h0 && umount /mnt/h0 && _ok=$((_ok + 1)); _j=$((_j + 1)); done
        expect_rc "${_c}_20_rounds_after_unload" 20 "$_ok"
        [ $(($(sb_calls "$5") - _p0)) -ge 20 ] && t_pass "${_c}_umount_runs_patch_body" ||
            t_fail "${_c}_umount_runs_patch_body" "$(($(sb_calls "$5") - _p0)) calls of 20 rounds"
    fi
    [ "$4" != replace ] || t_check "${_c}_replaced_patch_unloads" _freed_and_removed "$3"
    [ "$4" != disable ] || t_check "${_c}_disabled_patch_unloads" rmmod "$3"
    [ "$5" = - ] || t_check "${_c}_patch_disables_and_unloads" lp_unload "$5"
    t_check "${_c}_ftrace_clean" ftrace_clean
    gazo_on && t_pass "${_c}_module_loads_again" || t_fail "${_c}_module_loads_again" "test artefact did not load"
    expect_forks_hooked "${_c}_hooks_work_again"
    t_check "${_c}_module_unloads_again" rmmod gazo
    t_check "${_c}_ftrace_clean_again" ftrace_clean
    expect_absent "${_c}_no_bug_check" "BUG in GAZO"
}
#             case               stop   before      change   after
stopping_case stop_enable        stop   -           enable   gazo_lp_sb
stopping_case stop_replace       stop   gazo_lp_sb  replace  gazo_lp_sb_replace
stopping_case stop_disable       stop   gazo_lp_sb  disable  -
stopping_case leave_enable       leave  -           refused  gazo_lp_sb
