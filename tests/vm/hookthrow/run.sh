#!/bin/sh
# Exceptions inside hook bodies on a real kernel, 4 processors: the test
# artefact's hookthrow suite throws, catches, nests a second hooked call and
# rethrows in every getppid while getppid loops run on every processor and a
# fork loop runs beside them; one process sleeps inside a hook body's catch
# block until it is killed; the unload's leak check then finds no exception
# record left. Then the hookrecursion suite: a pre-filter that calls its own
# hooked function.
. /payload/lib.sh
cd /payload || exit 1
prepare_images
param() { cat "/sys/module/gazo/parameters/$1"; }
CALLS=${GAZO_HOOKTHROW_CALLS:-10000}

# --- throwing bodies under load -----------------------------------------------
dmesg_mark
expect_rc hookthrow_load 0 "$(load faults/gazo.ko selftest=hookthrow)"
loop_fork() { i=0; while [ $i -lt 100 ]; do /bin/true; i=$((i + 1)); done; }
./syscall_loop getppid "$CALLS" > /dev/null & p1=$!
./syscall_loop getppid "$CALLS" > /dev/null & p2=$!
./syscall_loop getppid "$CALLS" > /dev/null & p3=$!
./syscall_loop getppid "$CALLS" > /dev/null & p4=$!
loop_fork & p5=$!
failed=0
for p in $p1 $p2 $p3 $p4 $p5; do wait $p || failed=$((failed + 1)); done
expect_rc loops_under_throwing_hooks_succeed 0 "$failed"
expect_absent loops_no_bug_check "BUG in GAZO"

# --- a task killed while a hook body sleeps in its catch block ----------------
sh -c 'echo $$ > /sys/module/gazo/parameters/hook_throw_sleeper; exec ./syscall_loop getppid 1' & sleeper=$!
t_check sleeper_sleeps_in_hook wait_until 300 sh -c '[ "$(cat /sys/module/gazo/parameters/hook_throw_slept)" = 1 ]'
kill -9 $sleeper
wait $sleeper 2>/dev/null
expect_rc sleeper_woken_by_its_kill 1 "$(param hook_throw_killed)"

t_check hookthrow_unload rmmod gazo
ktest_collect hookthrow
# The leak check (records of other tasks included) ran at that unload.
expect_absent hookthrow_no_leak "BUG in GAZO"
expect_absent hookthrow_no_record_left "exception record count"

# --- a pre-filter that calls its own hooked function ------------------------
ktest_load hookrecursion hookrecursion
ktest_unload hookrecursion hookrecursion
expect_absent hookrecursion_no_bug_check "BUG in GAZO"
t_check enabled_functions_empty_after_unload ftrace_clean
