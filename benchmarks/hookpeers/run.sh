#!/bin/sh
# VM payload of the hook's peer benchmark (benchmarks/run.sh hookpeers): in
# one boot, the same getppid loop on the same kernel function
# (__x64_sys_getppid) with nothing attached, with the test artefact's
# pass-through hook (selftest=hookbench), with a BPF fentry program that adds
# one to a map counter (build/tools/fentry_loop, loaded through bpf()), with
# the kernel's function tracer limited to that function, and with a kprobe
# event on it. Prints each one's added cost per call and the ratios of the
# hook's added cost to the others', as "gazo-bench:" lines with the mode.
# Medians of five runs; the runs without anything attached alternate with
# the fentry, tracer and kprobe runs, and are measured again after the hook's
# unload. Goal: hook added cost / fentry added cost at most 1.1.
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
median() { sort -n | sed -n '3p'; }
loop() { ./syscall_loop getppid $N | sed -n 's/^ns_per_call //p'; }

# The runs below are inside command substitutions; what failed is kept in
# /tmp/failed and turned into results by the main shell.
: > /tmp/failed
fentry_run() {
    if ./fentry_loop $FUNC $N > /tmp/fentry.out 2>&1 &&
        [ "$(sed -n 's/^fentry_hits //p' /tmp/fentry.out)" -ge $N ]; then
        sed -n 's/^ns_per_call //p' /tmp/fentry.out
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

: > /tmp/base; : > /tmp/fentry; : > /tmp/tracer; : > /tmp/kprobe; : > /tmp/hook
for _i in 1 2 3 4 5; do
    loop >> /tmp/base
    fentry_run >> /tmp/fentry
    tracer_run >> /tmp/tracer
    kprobe_run >> /tmp/kprobe
done
echo > $T/trace
expect_rc peers_all_ran "" "$(cat /tmp/failed)"
dmesg_mark
expect_rc hook_load 0 "$(load faults/gazo.ko selftest=hookbench)"
for _i in 1 2 3 4 5; do loop >> /tmp/hook; done
t_check hook_unload rmmod gazo
ktest_collect hookbench
for _i in 1 2 3 4 5; do loop >> /tmp/base; done

base=$(sort -n /tmp/base | sed -n '5p;6p' | awk '{ s += $1 } END { print s / 2 }')
fentry=$(median < /tmp/fentry)
tracer=$(median < /tmp/tracer)
kprobe=$(median < /tmp/kprobe)
hook=$(median < /tmp/hook)
mode=$(vm_mode)
awk -v b="$base" -v h="$hook" -v f="$fentry" -v t="$tracer" -v k="$kprobe" -v m="$mode" -v fn=$FUNC 'BEGIN {
    printf "gazo-bench: %s ns/call: nothing attached %.1f, hook %.1f, fentry %.1f, function tracer %.1f, kprobe %.1f; mode %s\n", fn, b, h, f, t, k, m
    printf "gazo-bench: added ns/call: hook %.1f, fentry %.1f, function tracer %.1f, kprobe %.1f; mode %s\n", h - b, f - b, t - b, k - b, m
    printf "gazo-bench: hook added cost / fentry added cost %.3f (goal at most 1.1), / function tracer %.3f, / kprobe %.3f; mode %s\n", (h - b) / (f - b), (h - b) / (t - b), (h - b) / (k - b), m }'
