#!/bin/sh
# VM payload of the tracker benchmark (benchmarks/run.sh trackercost), one run
# per kernel, printed as "gazo-bench:" lines:
#   - fork+exec+wait of a tiny static program and fork+exit+wait, with the
#     product loaded (its load sequence starts the tracker) against the same
#     loops with the module not loaded (goal: <= 1.10x);
#   - the same loops with the module not loaded and the kernel's own function
#     tracer on the functions the product hooks (read from enabled_functions
#     with the product loaded once before the rounds), recording off
#     (tracing_on 0: the trampoline, the register save and one callback per
#     hooked call, which stops at the ring buffer) and recording on, against
#     nothing installed: what ftrace alone costs on that path; each such line
#     names the hooked functions a loop calls, with their calls per operation
#     from a short recorded run;
#   - the tracker's memory per process and per thread (object sizes, and the
#     strings and environment it keeps, averaged over the live processes),
#     read by the test artefact's tracker_bench suite;
#   - a lookup by pid with interrupts off, with many sleeping processes
#     alive against 10 (goal: within 2x). The goal names 10,000; the 1 GiB
#     guest runs out of tasks (fork fails with EAGAIN) below that, so the
#     default is 5,000 (TRACKER_BENCH_PROCESSES).
# The fork figures come from rounds that alternate between the module not
# loaded (the tracer recording off, then on, then nothing installed) and
# loaded (TRACKER_BENCH_ROUNDS, 5), each side's figure the fastest chunk of
# TRACKER_BENCH_CHUNK operations (10) over its rounds: a host busy with other
# VMs only slows a chunk, and a drift of the host's load hits both sides
# alike. Chunks of 50 (85 ms of fork+exit, 300 ms of fork+exec) were
# seldom left alone by a host loaded beyond its processors: single runs of
# either ratio moved by 0.2 to 0.3. Every
# second round is the first one mirrored (loaded first, then unloaded, the
# loops in reverse order), so that each loop of either side runs as often
# right after a load or an unload as the other side's (the tracer's sides
# keep to the rounds' ends, away from both). Each loop and its
# children stay on one processor (pststorm pins them): where the scheduler
# puts a new or exec'd child, and wake-ups across the emulated processors,
# moved a side's figure by 20 to 30 % from run to run. Single-threaded TCG
# like the other payloads.
. /payload/lib.sh
cd /payload || exit 1
prepare_images
N=${TRACKER_BENCH_LOOPS:-1000}
CHUNK=${TRACKER_BENCH_CHUNK:-10}
ROUNDS=${TRACKER_BENCH_ROUNDS:-5}
fastest() { sort -n | head -n 1; }
raw() { dmesg_since_mark | sed -n "s/.*gazo-bench-raw: .*$1 \([0-9]*\).*/\1/p" | tail -1; }
T=/sys/kernel/tracing
grep -q " $T tracefs " /proc/mounts || mount -t tracefs nodev $T

# The tracer's functions are the product's hooks.
tracer_on_hooks product/gazo.ko
calls_fe=$(tracer_calls 100 ./pststorm bench-forkexec 100 /payload/pststorm $CHUNK)
calls_f=$(tracer_calls 100 ./pststorm bench-fork 100 $CHUNK)

for k in base trk troff tron; do : > /tmp/${k}_fe; : > /tmp/${k}_f; done
forkexec() { ./pststorm bench-forkexec $N /payload/pststorm $CHUNK >> /tmp/$1_fe; }
forkexit() { ./pststorm bench-fork $N $CHUNK >> /tmp/$1_f; }
tracer_failed=0 wrong_recording=0
traced() { # side tracing_on loop...: the loops under the function tracer
    _side=$1 _on=$2; shift 2
    echo "$_on" > $T/tracing_on
    if echo function > $T/current_tracer; then
        for _loop in "$@"; do $_loop "$_side"; done
    else
        tracer_failed=$((tracer_failed + 1))
    fi
    echo 0 > $T/tracing_on
    if grep -qv '^#' $T/trace; then wrote=1; else wrote=0; fi
    [ "$wrote" = "$_on" ] || wrong_recording=$((wrong_recording + 1))
    echo nop > $T/current_tracer
    echo 1 > $T/tracing_on
    echo > $T/trace
}
round=0
loads=0
while [ $round -lt "$ROUNDS" ]; do
    if [ $((round % 2)) = 0 ]; then
        traced troff 0 forkexec forkexit; traced tron 1 forkexec forkexit
        forkexec base; forkexit base
        [ "$(load product/gazo.ko)" = 0 ] && loads=$((loads + 1))
        forkexec trk; forkexit trk
    else
        forkexit trk; forkexec trk
        rmmod gazo
        forkexit base; forkexec base
        traced tron 1 forkexit forkexec; traced troff 0 forkexit forkexec
    fi
    round=$((round + 1))
done
[ $((ROUNDS % 2)) = 1 ] && rmmod gazo
expect_rc bench_loads $(((ROUNDS + 1) / 2)) "$loads"
expect_rc bench_tracer_rounds 0 "$tracer_failed"
# Recording off wrote no entry, recording on wrote some.
expect_rc bench_tracer_recorded_as_set 0 "$wrong_recording"
echo > $T/set_ftrace_filter
base_fe=$(fastest < /tmp/base_fe); trk_fe=$(fastest < /tmp/trk_fe)
base_f=$(fastest < /tmp/base_f); trk_f=$(fastest < /tmp/trk_f)
troff_fe=$(fastest < /tmp/troff_fe); tron_fe=$(fastest < /tmp/tron_fe)
troff_f=$(fastest < /tmp/troff_f); tron_f=$(fastest < /tmp/tron_f)
nfunc=$(wc -l < /tmp/hooked_functions)
dmesg_mark
expect_rc bench_sizes_load 0 "$(load faults/gazo.ko selftest=tracker_bench)"
proc_obj=$(raw process_object); thr_obj=$(raw thread_object)
strings=$(raw strings_per_process); env=$(raw environment_per_process)
t_check bench_sizes_unload rmmod gazo

lookup_with() { # N sleeping processes alive: lookup ns
    mkfifo /tmp/hold.$1
    ./pststorm spawn "$1" < /tmp/hold.$1 > /tmp/spawn.out &
    exec 3> /tmp/hold.$1
    _i=0
    while ! grep -q spawned /tmp/spawn.out 2>/dev/null && [ $_i -lt 1200 ]; do sleep 0.5; _i=$((_i + 1)); done
    dmesg_mark
    ./modload faults/gazo.ko selftest=tracker_bench >/dev/null
    _ns=$(raw lookup_ns)
    rmmod gazo
    exec 3>&-  # stdin ends: the children go
    wait
    echo "$_ns"
}
few=$(lookup_with 10)
many=$(lookup_with ${TRACKER_BENCH_PROCESSES:-5000})

awk -v b="$base_fe" -v t="$trk_fe" -v r="$ROUNDS" -v c="$CHUNK" -v m="$(vm_mode)" 'BEGIN {
    printf "gazo-bench: fork+exec+wait ns, fastest chunk of %d over %d interleaved mirrored rounds, one processor: module not loaded %.0f, tracker running %.0f; ratio %.3f (goal <= 1.10) %s\n", c, r, b, t, t / b, m }'
awk -v b="$base_f" -v t="$trk_f" -v r="$ROUNDS" -v c="$CHUNK" -v m="$(vm_mode)" 'BEGIN {
    printf "gazo-bench: fork+exit+wait ns, fastest chunk of %d over %d interleaved mirrored rounds, one processor: module not loaded %.0f, tracker running %.0f; ratio %.3f (goal <= 1.10) %s\n", c, r, b, t, t / b, m }'
tracer_line() { # label base recording-off recording-on calls
    awk -v l="$1" -v b="$2" -v o="$3" -v t="$4" -v c="$5" -v n="$nfunc" -v r="$ROUNDS" -v k="$CHUNK" -v m="$(vm_mode)" 'BEGIN {
        printf "gazo-bench: %s ns, fastest chunk of %d over %d interleaved mirrored rounds, one processor, module not loaded: nothing installed %.0f; the function tracer on the product'"'"'s %d hooked functions (calls per op: %s): recording off %.0f, ratio %.3f; recording on %.0f, ratio %.3f %s\n", l, k, r, b, n, c, o, o / b, t, t / b, m }'
}
tracer_line fork+exec+wait "$base_fe" "$troff_fe" "$tron_fe" "$calls_fe"
tracer_line fork+exit+wait "$base_f" "$troff_f" "$tron_f" "$calls_f"
echo "gazo-bench: memory per process: object $proc_obj bytes + strings $strings bytes (+ environment $env bytes, shared between equal blocks); per thread: object $thr_obj bytes $(vm_mode)"
awk -v a="$few" -v b="$many" -v n="${TRACKER_BENCH_PROCESSES:-5000}" -v m="$(vm_mode)" 'BEGIN {
    printf "gazo-bench: lookup by pid with interrupts off ns: 10 processes %s, %d processes %s; ratio %.2f (goal <= 2) %s\n", a, n, b, (a > 0 ? b / a : 0), m }'
