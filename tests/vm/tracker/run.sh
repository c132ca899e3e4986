#!/bin/sh
# The process tracker in the kernel, started by the test artefact: its table
# equals the kernel's task list after load and after a storm of forks, execs,
# threads and exits (checked in the kernel at unload); the exec paths, a
# kernel-started exec (a core-dump helper) and refused programs; then load/
# unload cycles under traffic, failing start-up steps. TRACKER_STORM_SECONDS
# sets the storm (30 s); both variables can come on the kernel command line.
. /payload/lib.sh
cd /payload || exit 1
./gazo-prepare faults/gazo.ko >/dev/null || t_fail prepare "gazo-prepare failed"
STORM=${TRACKER_STORM_SECONDS:-30}
ENABLED=/sys/kernel/tracing/enabled_functions
cp pststorm pststorm-b
cp pststorm /tmp/pst-refused
cp pststorm /tmp/pst-forkparent
cp pststorm /tmp/pst-forks

# wait_for NAME SECONDS CMD...: CMD succeeds within SECONDS, else a failure.
wait_for() {
    _w=$1; _s=$2; shift 2; _i=0
    while ! "$@" >/dev/null 2>&1; do
        _i=$((_i + 1))
        [ $_i -ge $((_s * 10)) ] && { t_fail "$_w" "not within ${_s}s: $*"; return 1; }
        sleep 0.1
    done
    t_pass "$_w"
}
exe_is() { [ "$(readlink /proc/$1/exe 2>/dev/null)" = "$2" ]; }

ktest_load tracker tracker

./pststorm execs /payload > /tmp/execs
while read -r kind pid; do
    case $kind in
    failed|threadexec) want=/payload/pststorm ;;
    *) want=/payload/pststorm-b ;;
    esac
    wait_for "exec_$kind" 10 exe_is "$pid" "$want"
done < /tmp/execs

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
# The helper is the kernel's child: its parent is kthreadd (pid 2).
helper_up() {
    for p in $(pids_of "/payload/pststorm-b coresink 600"); do
        [ "$(cut -d' ' -f4 /proc/$p/stat)" = 2 ] && return 0
    done
    return 1
}
wait_for core_helper_running 20 helper_up || ps -o pid,ppid,args | grep -v "\[" | sed 's/^/    | /'
echo core > /proc/sys/kernel/core_pattern

./pststorm storm "$STORM" 4
t_pass storm_done

# Live patches of the fork path enabled, replaced and disabled while a fork
# loop runs: every fork is still heard (counted by the suite at unload).
# Only with TRACKER_LIVEPATCH=1: with the tracker's fork hook placed into the
# first patch, that patch's transition does not end (still open, see the
# issue), and the refused enables that follow lose forks.
LP=/sys/kernel/livepatch
# Until the patch's transition has ended (a result when it does not).
lp_wait() {
    _i=0
    while [ -f "$LP/$1/transition" ] && [ "$(cat "$LP/$1/transition")" = 1 ]; do
        _i=$((_i + 1))
        [ $_i -ge 900 ] && { t_fail "lp_transition_$1" "still in transition after 90 s"; return 1; }
        sleep 0.1
    done
}
lp_unload() {
    if [ -d "$LP/$1" ]; then echo 0 > "$LP/$1/enabled"; lp_wait "$1"; fi
    _i=0
    while [ -d "$LP/$1" ] && [ $_i -lt 300 ]; do sleep 0.1; _i=$((_i + 1)); done
    rmmod "$1"
}
lpforks=
if [ "${TRACKER_LIVEPATCH:-0}" = 1 ] && [ -d $LP ] && [ -f livepatch/gazo_lp_a.ko ]; then
    cp pststorm /tmp/pst-lpforks
    # Pauses between the forks let the loop leave the patched function, so
    # that each transition can end.
    /tmp/pst-lpforks forks 20 3000 > /tmp/lpforks.out &
    lp=$!
    for p in gazo_lp_a gazo_lp_b gazo_lp_replace; do insmod "livepatch/$p.ko" && lp_wait $p; done
    for p in gazo_lp_replace gazo_lp_b gazo_lp_a; do lp_unload $p; done
    wait $lp
    lpforks=$(sed -n 's/^forks //p' /tmp/lpforks.out)
fi

# The unload half registers again while four fork loops run, then waits
# for them to end before it compares the table.
for i in 1 2 3 4; do /tmp/pst-forks forks 3 & done
ktest_unload tracker tracker
wait
if [ -n "$lpforks" ]; then
    heard=$(dmesg_since_mark | sed -n 's/.*live-patch forks \([0-9]*\).*/\1/p' | tail -1)
    if [ "$heard" = "$lpforks" ]; then t_pass live_patch_forks_tracked; else t_fail live_patch_forks_tracked "$lpforks forks, $heard heard"; fi
fi
t_check enabled_functions_empty_after_unload ftrace_clean
kill $(pids_of "/payload/pststorm-b coresink") $(pids_of "pststorm-[a-z-]* sleep 600") 2>/dev/null

# 50 load/unload cycles while fork/exec loops run.
./pststorm storm 3600 2 &
storm=$!
dmesg_mark
bad=0
i=0
while [ $i -lt 50 ]; do
    rc=$(./modload faults/gazo.ko selftest=tracker_cycle | sed -n 's/^rc=//p')
    [ "$rc" = 0 ] || { bad=$((bad + 1)); echo "cycle $i: load returned $rc"; }
    rmmod gazo || { bad=$((bad + 1)); echo "cycle $i: rmmod failed"; }
    i=$((i + 1))
done
kill $storm; wait
if [ $bad = 0 ]; then t_pass tracker_cycles_50; else t_fail tracker_cycles_50 "$bad failures"; fi
p=$(dmesg_since_mark | grep -c 'gazo-ktest: FAIL tracker_cycle')
f=$(dmesg_since_mark | grep -c 'gazo-ktest: tracker_cycle: ')
if [ "$p" = 0 ] && [ "$f" = 100 ]; then t_pass tracker_cycle_suites; else t_fail tracker_cycle_suites "$p failing checks, $f summaries"; fi
t_check enabled_functions_empty_after_cycles ftrace_clean

# A failing start-up step: its message, the converted code, nothing left.
for case in 15:Wqp 16:Htbp 17:Pstp 18:Evp; do
    fault=${case%%:*}; step=${case#*:}
    dmesg_mark
    rc=$(./modload faults/gazo.ko selftest=tracker_fault "fault=$fault" | sed -n 's/^rc=//p')
    if [ "$rc" = 0 ]; then t_pass "fault_${step}_load"; else t_fail "fault_${step}_load" "load returned $rc"; fi
    t_check "fault_${step}_unload" rmmod gazo
    ktest_collect tracker_fault
    expect_dmesg "fault_${step}_message" "Can't initialize subsystem <$step> with error 0xc000009a"
done
t_check enabled_functions_empty_after_faults ftrace_clean
