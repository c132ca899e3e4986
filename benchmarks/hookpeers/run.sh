#!/bin/sh
# VM payload of the hook's peer benchmark (benchmarks/run.sh hookpeers): in
# one boot, the same getppid loop on the same kernel function
# (__x64_sys_getppid) with nothing attached, with the test artefact's
# pass-through hook (selftest=hookbench), with a BPF fentry program that adds
# one to a map counter (build/tools/fentry_loop, loaded through bpf()), with
# the kernel's function tracer limited to that function, and with a kprobe
# event on it. Prints each one's added cost per call and the ratios of the
# hook's added cost to the others', as "gazo-bench:" lines with the mode.
# Rounds of one run each: nothing attached, the hook (the module loaded and
# unloaded inside the round), fentry, nothing attached again, then the
# tracer and the kprobe. Each figure is the fastest chunk of a run, and the
# smallest over the rounds counts (a busy host only ever slows a chunk). Goal: hook added cost / fentry
# added cost at most 1.1.
. /payload/lib.sh
cd /payload || exit 1
prepare_images faults/gazo.ko
N=${GAZO_BENCH_CALLS:-1000000}
T=/sys/kernel/tracing
grep -q " $T tracefs " /proc/mounts || mount -t tracefs nodev $T
# The hook goes on __x64_sys_getppid by address; the tracers and BPF take the
# name the kernel lists for that code (6.1 lists __do_sys_getppid there).
FUNC=$(grep -E '^(__x64_sys|__do_sys)_getppid$' $T/available_filter_functions | sort | tail -n1)
t_check traceable_getppid test -n "$FUNC"
# One function: the name the peers use is the hook's target address.
addr() { awk -v n="$1" '$3 == n { print $1; exit }' /proc/kallsyms; }
t_check peers_on_the_hooks_function test "$(addr "$FUNC")" = "$(addr __x64_sys_getppid)"
# Each run's figure is its fastest chunk of 2,000 calls: the host's other
# work stretches the guest's clock now and then, and a chunk it hit is slower,
# never faster. Over the rounds the smallest figure of each kind counts.
loop() { ./syscall_loop getppid $N | sed -n 's/^best_ns_per_call //p'; }

# The runs below are inside command substitutions; what failed is kept in
# /tmp/failed and turned into results by the main shell.
: > /tmp/failed
fentry_run() {
    if ./fentry_loop $FUNC $N > /tmp/fentry.out 2>&1 &&
        [ "$(sed -n 's/^fentry_hits //p' /tmp/fentry.out)" -ge $N ]; then
        sed -n 's/^best_ns_per_call //p' /tmp/fentry.out
    else
        echo "fentry: $(cat /tmp/fentry.out)" >> /tmp/failed
    fi
}
tracer_run() {
    if echo $FUNC > $T/set_ftrace_filter && echo function > $T/current_tracer; then loop
    else echo "function tracer on $FUNC refused" >> /tmp/failed; fi
    echo nop > $T/current_tracer
    echo > $T/set_ftrace_filter
}
kprobe_run() {
    if echo "p:gazo_bench $FUNC" > $T/kprobe_events && echo 1 > $T/events/kprobes/gazo_bench/enable; then loop
    else echo "kprobe on $FUNC refused" >> /tmp/failed; fi
    echo 0 > $T/events/kprobes/gazo_bench/enable
    echo > $T/kprobe_events
}

: > /tmp/rounds
ROUNDS=${GAZO_BENCH_ROUNDS:-7}
r=0 loaded=0
dmesg_mark
while [ $r -lt $ROUNDS ]; do
    h=
    b1=$(loop)
    if [ "$(load faults/gazo.ko selftest=hookbench)" = 0 ]; then
        h=$(loop)
        rmmod gazo && loaded=$((loaded + 1))
    fi
    f=$(fentry_run)
    b2=$(loop)
    t=$(tracer_run)
    k=$(kprobe_run)
    echo "$b1 $b2 ${h:-0} ${f:-0} ${t:-0} ${k:-0}" >> /tmp/rounds
    r=$((r + 1))
done
echo > $T/trace
expect_rc peers_all_ran "" "$(cat /tmp/failed)"
expect_rc hook_loaded_every_round $ROUNDS $loaded
expect_absent hook_rounds_no_bug_check "BUG in GAZO"
expect_absent hook_rounds_no_test_failure "gazo-ktest: FAIL"

# The smallest figure of each kind over the rounds; the added costs and
# ratios are against the smallest with nothing attached. The per-round
# figures show the spread.
mode=$(vm_mode)
awk -v m="$mode" -v fn=$FUNC '
{ n++
  for (i = 1; i <= 6; i++) v[i] = $i + 0
  if (v[2] < v[1]) v[1] = v[2]
  if (n == 1) { b = v[1]; h = v[3]; f = v[4]; t = v[5]; k = v[6] }
  if (v[1] < b) b = v[1]
  if (v[3] < h) h = v[3]
  if (v[4] < f) f = v[4]
  if (v[5] < t) t = v[5]
  if (v[6] < k) k = v[6]
  line = line sprintf(" %.0f,%.0f/%.0f/%.0f", $1, $2, $3, $4) }
END {
    printf "gazo-bench: per round, nothing before,after/hook/fentry ns/call:%s; mode %s\n", line, m
    printf "gazo-bench: %s, best of %d rounds, ns/call: nothing attached %.1f, hook %.1f, fentry %.1f, function tracer %.1f, kprobe %.1f; mode %s\n", fn, n, b, h, f, t, k, m
    printf "gazo-bench: added ns/call: hook %.1f, fentry %.1f, function tracer %.1f, kprobe %.1f; mode %s\n", h - b, f - b, t - b, k - b, m
    printf "gazo-bench: hook added cost / fentry added cost %.3f (goal at most 1.1), / function tracer %.3f, / kprobe %.3f; mode %s\n", (h - b) / (f - b), (h - b) / (t - b), (h - b) / (k - b), m
}' /tmp/rounds
