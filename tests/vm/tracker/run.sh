#!/bin/sh
# The process tracker in the kernel, started by the module's load sequence:
# its table equals the kernel's task list after load and after a storm of
# forks, execs, clones (threads) and exits from Debian's stress-ng (checked in
# the kernel at unload); the exec paths, a kernel-started exec (a core-dump
# helper) and refused programs; live patches of the fork path; then load/
# unload cycles under traffic, failing start-up steps.
# TRACKER_STORM_SECONDS sets the storm (20 s; the full storm is 120 s),
# TRACKER_LIVEPATCH=0 leaves the live-patch case out; these can come on the
# kernel command line.
. /payload/lib.sh
cd /payload || exit 1
./gazo-prepare faults/gazo.ko >/dev/null || t_fail prepare "gazo-prepare failed"
STORM=${TRACKER_STORM_SECONDS:-20}
ENABLED=/sys/kernel/tracing/enabled_functions
cp pststorm pststorm-b
cp pststorm /tmp/pst-refused
cp pststorm /tmp/pst-forkparent
cp pststorm /tmp/pst-forks

exe_is() { [ "$(readlink /proc/$1/exe 2>/dev/null)" = "$2" ]; }

ktest_load tracker tracker

./pststorm execs /payload > /tmp/execs
while read -r kind pid; do
    case $kind in
    failed|threadexec) want=/payload/pststorm ;;
    *) want=/payload/pststorm-b ;;
    esac
    if wait_until 100 exe_is "$pid" "$want"; then t_pass "exec_$kind"
    else t_fail "exec_$kind" "/proc/$pid/exe is $(readlink /proc/$pid/exe 2>&1), want $want"; fi
done < /tmp/execs

# A child forked after its parent overwrote its whole argument area (a title
# running on into the environment) is recorded with the text the kernel
# reads from the child; the parent exits (its own entry keeps the command
# line of its exec). The table check at unload compares.
env -i GAZO_TITLE=1 ./pststorm retitlefork 600
titled() { [ -n "$(pids_of TTTTTTTT)" ]; }

# A refused exec fails with an access error before the program runs; a
# refused fork's child is killed before it runs.
/tmp/pst-refused marker /tmp/marker-exec 2>/dev/null
rc=$?
if [ $rc -ne 0 ] && [ ! -e /tmp/marker-exec ]; then t_pass refused_exec; else t_fail refused_exec "rc $rc, marker $(ls /tmp/marker-exec 2>&1)"; fi
out=$(/tmp/pst-forkparent forkmarker /tmp/marker-fork)
if [ "$out" = "child killed" ] && [ ! -e /tmp/marker-fork ]; then t_pass refused_fork; else t_fail refused_fork "$out, marker $(ls /tmp/marker-fork 2>&1)"; fi

# An exec the kernel starts itself: a core dump piped to a helper.
echo "|/payload/pststorm-b coresink 600" > /proc/sys/kernel/core_pattern
./pststorm crash
# pids whose command line starts with $1 (busybox here has no pgrep).
pids_of() {
    for d in /proc/[0-9]*; do
        tr '\0' ' ' < "$d/cmdline" 2>/dev/null | grep -q "^$1" && echo "${d#/proc/}"
    done
}
t_check retitled_child_running wait_until 100 titled
# The helper is the kernel's child: its parent is kthreadd (pid 2).
helper_up() {
    for p in $(pids_of "/payload/pststorm-b coresink 600"); do
        [ "$(cut -d' ' -f4 /proc/$p/stat)" = 2 ] && return 0
    done
    return 1
}
if wait_until 200 helper_up; then t_pass core_helper_running
else
    t_fail core_helper_running "no helper child of kthreadd within 20 s"
    ps -o pid,ppid,args | grep -v "\[" | sed 's/^/    | /'
fi
echo core > /proc/sys/kernel/core_pattern

# The storm: stress-ng's fork, exec (execve and execveat, also from
# threads) and clone workers, as an ordinary user (its exec workers refuse to
# run as root), bounded so that the 1 GiB guest keeps its tasks. The thread
# churn comes from pststorm's own loops beside it: Debian's stress-ng 0.15's
# pthread stressor dies now and then of a general protection fault of its
# own (a new thread reads its start argument as garbage), on 5.10 and 6.12,
# with no module loaded at all.
mkdir -p /tmp/sng && chmod 0777 /tmp/sng
cd /tmp/sng
/payload/pststorm storm "$STORM" 2 > /tmp/threads.out 2>&1 &
threads_pid=$!
/payload/pststorm asuser 1000 /usr/bin/stress-ng --temp-path /tmp/sng --timeout "${STORM}s" \
    --fork 2 --fork-max 16 --exec 2 --exec-max 16 --exec-method all --clone 2 --clone-max 32 \
    --metrics-brief > /tmp/storm.out 2>&1
rc=$?
wait "$threads_pid" || { rc=$?; echo "pststorm storm exited $rc" >> /tmp/storm.out; }
cd /payload
if [ $rc = 0 ] && grep -q "successful run completed" /tmp/storm.out; then t_pass storm_done
else t_fail storm_done "stress-ng exited $rc"; sed 's/^/    | /' /tmp/storm.out; fi

# Live patches of the fork path enabled, replaced and disabled while a fork
# loop runs, with the tracker's worker threads asleep in module code: each
# transition ends, and the patches and the module unload.
# Every fork is still heard (counted by the suite at unload): while the
# fork hook follows the patches its target stays in ftrace beside the
# kernel's live-patch operations, so the forks of tasks the kernel keeps on
# (or sends back to) the original function are heard too.
LP=/sys/kernel/livepatch
lp_settled() { [ ! -f "$LP/$1/transition" ] || [ "$(cat "$LP/$1/transition")" != 1 ]; }
lp_gone() { [ ! -d "$LP/$1" ]; }
# The patch's transition ends within 30 s (a result either way).
lp_wait() {
    if wait_until 300 lp_settled "$1"; then t_pass "lp_transition_$2_$1"
    else t_fail "lp_transition_$2_$1" "still in transition after 30 s"; return 1; fi
}
lp_unload() {
    if [ -d "$LP/$1" ]; then echo 0 > "$LP/$1/enabled"; lp_wait "$1" disable; fi
    wait_until 300 lp_gone "$1"
    t_check "lp_rmmod_$1" rmmod "$1"
}
lpforks=
if [ "${TRACKER_LIVEPATCH:-1}" = 1 ] && [ -d $LP ] && [ -f livepatch/gazo_lp_a.ko ]; then
    cp pststorm /tmp/pst-lpforks
    # Pauses between the forks let the loop leave the patched function, so
    # that each transition can end.
    /tmp/pst-lpforks forks 20 3000 > /tmp/lpforks.out &
    lp=$!
    for p in gazo_lp_a gazo_lp_b gazo_lp_replace; do t_check "lp_insmod_$p" insmod "livepatch/$p.ko" && lp_wait $p enable; done
    for p in gazo_lp_replace gazo_lp_b gazo_lp_a; do lp_unload $p; done
    wait $lp
    lpforks=$(sed -n 's/^forks //p' /tmp/lpforks.out)
    # The helper puts the fork hook back on ftrace only after the last
    # transition has completed; the forks below must all be heard.
    fork_hook_on_ftrace() { grep "^uprobe_copy_process" "$ENABLED" | grep -q HobixFtraceSetHook; }
    if wait_until 300 fork_hook_on_ftrace; then t_pass lp_fork_hook_back_on_ftrace
    else t_fail lp_fork_hook_back_on_ftrace "$(grep "^uprobe_copy_process" "$ENABLED")"; fi
fi

# The unload half registers again while four fork loops run, then waits
# for them to end before it compares the table.
# The loops must have exec'd before the unload looks for them.
# (Each loop's own exe link is read: a walk of /proc under four fork loops can
# outlast them.)
loops=
for i in 1 2 3 4; do /tmp/pst-forks forks 5 & loops="$loops $!"; done
fork_loops_started() {
    for p in $loops; do [ "$(readlink /proc/$p/exe)" = /tmp/pst-forks ] || return 1; done
}
t_check fork_loops_started_before_unload wait_until 100 fork_loops_started
ktest_unload tracker tracker
wait
if [ -n "$lpforks" ]; then
    heard=$(dmesg_since_mark | sed -n 's/.*live-patch forks \([0-9]*\).*/\1/p' | tail -1)
    if [ "$heard" = "$lpforks" ]; then t_pass live_patch_forks_tracked; else t_fail live_patch_forks_tracked "$lpforks forks, $heard heard"; fi
fi
t_check enabled_functions_empty_after_unload ftrace_clean
kill $(pids_of "/payload/pststorm-b coresink") $(pids_of "pststorm-[a-z-]* sleep 600") $(pids_of TTTTTTTT) 2>/dev/null

# 50 load/unload cycles while fork/exec loops run: each load starts the
# library (work queues, event processing, handle table, tracker with its
# hooks, deferred release) amid the forks, execs and exits, each unload stops
# it. The leak check at the end of every unload reports nothing (it logs only
# what is left: push locks, blocks, caches), and the loops ran throughout.
leaks() { dmesg_since_mark | grep -E "PushLock count|kalloc chunks count|kmem_cache count|never freed"; }
forks_since_boot() { sed -n 's/^processes //p' /proc/stat; }
./pststorm storm 3600 2 &
storm=$!
dmesg_mark
forks=$(forks_since_boot)
started=$(date +%s)
bad=0
i=0
while [ $i -lt 50 ]; do
    rc=$(load faults/gazo.ko selftest=tracker_cycle)
    [ "$rc" = 0 ] || { bad=$((bad + 1)); echo "cycle $i: load returned $rc"; }
    rmmod gazo || { bad=$((bad + 1)); echo "cycle $i: rmmod failed"; }
    i=$((i + 1))
done
forks=$(($(forks_since_boot) - forks))
echo "tracker: 50 load/unload cycles in $(($(date +%s) - started)) s, $forks forks meanwhile"
# The storm's parent still runs (its workers end with it); killing it also
# ends the loops.
if kill $storm; then t_pass tracker_cycles_storm_alive; else t_fail tracker_cycles_storm_alive "the fork/exec loops ended early"; fi
wait
# Two storm workers fork far more than 20 times per cycle under emulation.
if [ "$forks" -ge 1000 ]; then t_pass tracker_cycles_under_traffic; else t_fail tracker_cycles_under_traffic "$forks forks in 50 cycles"; fi
if [ $bad = 0 ]; then t_pass tracker_cycles_50; else t_fail tracker_cycles_50 "$bad failures"; fi
p=$(dmesg_since_mark | grep -c 'gazo-ktest: FAIL tracker_cycle')
f=$(dmesg_since_mark | grep -c 'gazo-ktest: tracker_cycle: ')
if [ "$p" = 0 ] && [ "$f" = 50 ]; then t_pass tracker_cycle_suites; else t_fail tracker_cycle_suites "$p failing checks, $f summaries"; fi
u=$(dmesg_since_mark | grep -c '\[gazo\] Unloading base module')
if [ "$u" = 50 ]; then t_pass tracker_cycles_unloaded; else t_fail tracker_cycles_unloaded "$u of 50 unloads logged"; fi
if out=$(leaks); then t_fail tracker_cycles_nothing_left "$out"; else t_pass tracker_cycles_nothing_left; fi
t_check enabled_functions_empty_after_cycles ftrace_clean

# A failing start-up step fails the load: its message, the converted code
# (0xC000009A gives -3941), the unload sequence run with nothing left behind
# (the leak check at its end reports no push lock, block or cache). The
# event-processing step fails at its fifth sub-step, so the teardowns of the
# six never started run too.
for case in 15:Wqp 25:EvpEventProcessing 16:Htbp 17:Pstp 18:Evp; do
    fault=${case%%:*}; step=${case#*:}
    dmesg_mark
    expect_rc "fault_${step}_load_fails" -3941 "$(load faults/gazo.ko "fault=$fault")"
    expect_dmesg "fault_${step}_message" "Can't initialize subsystem <$step> with error 0xc000009a"
    expect_dmesg "fault_${step}_unloaded" "[gazo] Unloading base module"
    if out=$(leaks); then t_fail "fault_${step}_nothing_left" "$out"; else t_pass "fault_${step}_nothing_left"; fi
    if grep -q "^gazo " /proc/modules; then t_fail "fault_${step}_not_loaded" "gazo is loaded"; rmmod gazo; else t_pass "fault_${step}_not_loaded"; fi
done
t_check enabled_functions_empty_after_faults ftrace_clean
