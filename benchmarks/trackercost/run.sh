#!/bin/sh
# VM payload of the tracker benchmark (benchmarks/run.sh trackercost), one run
# per kernel, printed as "gazo-bench:" lines:
#   - fork+exec+wait of a tiny static program and fork+exit+wait, with the
#     product loaded (its load sequence starts the tracker) against the same
#     loops with the module not loaded (goal: <= 1.10x);
#   - the tracker's memory per process and per thread (object sizes, and the
#     strings and environment it keeps, averaged over the live processes),
#     read by the test artefact's tracker_bench suite;
#   - a lookup by pid with interrupts off, with many sleeping processes
#     alive against 10 (goal: within 2x). The goal names 10,000; the 1 GiB
#     guest runs out of tasks (fork fails with EAGAIN) below that, so the
#     default is 5,000 (TRACKER_BENCH_PROCESSES).
# Medians of three rounds; single-threaded TCG like the other payloads.
. /payload/lib.sh
cd /payload || exit 1
prepare_images
N=${TRACKER_BENCH_LOOPS:-1500}
median() { sort -n | sed -n '2p'; }
measure() { for _i in 1 2 3; do "$@"; done | median; }
raw() { dmesg_since_mark | sed -n "s/.*gazo-bench-raw: .*$1 \([0-9]*\).*/\1/p" | tail -1; }

base_fe=$(measure ./pststorm bench-forkexec $N /payload/pststorm)
base_f=$(measure ./pststorm bench-fork $N)
expect_rc bench_load 0 "$(load product/gazo.ko)"
trk_fe=$(measure ./pststorm bench-forkexec $N /payload/pststorm)
trk_f=$(measure ./pststorm bench-fork $N)
t_check bench_unload rmmod gazo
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

awk -v b="$base_fe" -v t="$trk_fe" 'BEGIN {
    printf "gazo-bench: fork+exec+wait ns: module not loaded %.0f, tracker running %.0f; ratio %.3f (goal <= 1.10)\n", b, t, t / b }'
awk -v b="$base_f" -v t="$trk_f" 'BEGIN {
    printf "gazo-bench: fork+exit+wait ns: module not loaded %.0f, tracker running %.0f; ratio %.3f (goal <= 1.10)\n", b, t, t / b }'
echo "gazo-bench: memory per process: object $proc_obj bytes + strings $strings bytes (+ environment $env bytes, shared between equal blocks); per thread: object $thr_obj bytes"
awk -v a="$few" -v b="$many" -v n="${TRACKER_BENCH_PROCESSES:-5000}" 'BEGIN {
    printf "gazo-bench: lookup by pid with interrupts off ns: 10 processes %s, %d processes %s; ratio %.2f (goal <= 2)\n", a, n, b, (a > 0 ? b / a : 0) }'
