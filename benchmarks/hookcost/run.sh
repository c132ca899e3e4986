#!/bin/sh
# VM payload of the hook benchmark (benchmarks/run.sh hookcost). Measured in
# one run and printed as "gazo-bench:" lines:
#   - the cost of a pass-through hook: the same system-call loop without the
#     hook, with it, and after unload (getppid hooked at __x64_sys_getppid by
#     the test artefact's hookbench suite; tmpfs mount+umount pairs hooked at
#     security_sb_umount by the hooks suite), as ratios;
#   - the time of a switch of a hook into a live patch: loading a test patch of
#     a hooked function until its transition ends, against the same load with
#     no hook.
# Medians of three rounds each; the loops are measured again after unload, to
# show the noise of the machine. The loop program is build/tools/syscall_loop.
# Single-threaded TCG: the kernel's own live-patch transitions die on stray
# int3 traps under multi-threaded TCG here (tests/vm/run-vm.sh).
. /payload/lib.sh
cd /payload || exit 1
prepare_images faults/gazo.ko
mkdir -p /mnt/bench
N=1000000 M=2000
median() { sort -n | sed -n '2p'; }
measure() { # median of three runs of the loop program
    for _i in 1 2 3; do "$@" | sed -n 's/^ns_per_call //p'; done | median
}
LP=/sys/kernel/livepatch/gazo_lp_a
lp_time() { # one load of the test patch until its transition ends, in ns
    ./syscall_loop run sh -c "insmod livepatch/gazo_lp_a.ko && while [ \"\$(cat $LP/transition)\" = 1 ]; do sleep 0.01; done" |
        sed -n 's/^ns //p'
    echo 0 > $LP/enabled
    while [ -d $LP ]; do sleep 0.05; done
    rmmod gazo_lp_a
}
lp_median() { { lp_time; lp_time; lp_time; } | median; }

base_getppid=$(measure ./syscall_loop getppid $N)
base_umount=$(measure ./syscall_loop umount /mnt/bench $M)
base_lp=$(lp_median)
dmesg_mark
expect_rc bench_load 0 "$(load faults/gazo.ko selftest=hooks,hookbench)"
hook_getppid=$(measure ./syscall_loop getppid $N)
hook_umount=$(measure ./syscall_loop umount /mnt/bench $M)
hook_lp=$(lp_median)
t_check bench_unload rmmod gazo
ktest_collect hookbench
after_getppid=$(measure ./syscall_loop getppid $N)
after_umount=$(measure ./syscall_loop umount /mnt/bench $M)

mode=$(vm_mode)
awk -v b="$base_getppid" -v h="$hook_getppid" -v a="$after_getppid" -v m="$mode" 'BEGIN {
    printf "gazo-bench: getppid ns/call: no hook %.1f, hooked %.1f, after unload %.1f; hooked/no hook %.3f (+%.1f ns per call), mode %s\n", b, h, a, h / b, h - b, m }'
awk -v b="$base_umount" -v h="$hook_umount" -v a="$after_umount" -v m="$mode" 'BEGIN {
    printf "gazo-bench: tmpfs mount+umount ns/pair: no hook %.0f, hooked %.0f, after unload %.0f; hooked/no hook %.3f, mode %s\n", b, h, a, h / b, m }'
awk -v b="$base_lp" -v h="$hook_lp" -v m="$mode" 'BEGIN {
    printf "gazo-bench: live patch load to end of transition ms: no hook %.1f, hook switched into the patch %.1f; ratio %.3f (switch +%.1f ms), mode %s\n", b / 1e6, h / 1e6, h / b, (h - b) / 1e6, m }'
