#!/usr/bin/env bash
# Hook benchmark: boots one kernel in the VM and prints, measured in the same
# run, the cost of a pass-through hook as the ratio of the same system-call
# loop with and without the hook (getppid hooked at __x64_sys_getppid;
# tmpfs mount+umount hooked at security_sb_umount), and the time of the
# switch of a hook into a live patch (loading a test patch of a hooked
# function) against loading the same patch with no hook.
# Not part of `make check`. Needs `make modules` first.
# usage: benchmarks/hooks/run.sh [KVER...]   (default: every known kernel)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build
kernels=("$@")
[ ${#kernels[@]} -gt 0 ] || read -r -a kernels < <(cat /var/lib/gazo-dev/kernels | tr '\n' ' ')
mkdir -p "$build/bench"
gcc -O2 -static -Wall -o "$build/bench/syscall_loop" "$here/syscall_loop.c"

for kver in "${kernels[@]}"; do
    payload=$build/bench/payload-hooks-$kver
    rm -rf "$payload"; mkdir -p "$payload/faults" "$payload/livepatch"
    cp "$build/kernels/$kver/faults/gazo.ko" "$payload/faults/"
    cp "$build/kernels/$kver/livepatch/"*.ko "$payload/livepatch/"
    cp "$build/tools/"* "$build/bench/syscall_loop" "$root/tests/vm/lib.sh" "$payload/"
    cat > "$payload/run.sh" <<'VM'
#!/bin/sh
cd /payload
./gazo-prepare faults/gazo.ko >/dev/null
mkdir -p /mnt/b
N=2000000 M=3000 ROUNDS=3
median() { sort -n | sed -n '2p'; }
measure() { # label cmd...: median of ROUNDS
    _r=""
    for _i in 1 2 3; do _r="$_r$("$@" | sed -n 's/^ns_per_call //p; s/^ns //p')\n"; done
    printf "$_r" | median
}
lp_time() {
    _t=$(./syscall_loop run sh -c 'insmod livepatch/gazo_lp_a.ko && while [ "$(cat /sys/kernel/livepatch/gazo_lp_a/transition)" = 1 ]; do sleep 0.01; done' | sed -n 's/^ns //p')
    echo 0 > /sys/kernel/livepatch/gazo_lp_a/enabled
    while [ -d /sys/kernel/livepatch/gazo_lp_a ]; do sleep 0.05; done
    rmmod gazo_lp_a
    echo "$_t"
}
base_getppid=$(measure ./syscall_loop getppid $N)
base_umount=$(measure ./syscall_loop umount /mnt/b $M)
base_lp=$( (lp_time; lp_time; lp_time) | median)
./modload faults/gazo.ko selftest=hooks,hookbench >/dev/null
hook_getppid=$(measure ./syscall_loop getppid $N)
hook_umount=$(measure ./syscall_loop umount /mnt/b $M)
hook_lp=$( (lp_time; lp_time; lp_time) | median)
rmmod gazo
after_getppid=$(measure ./syscall_loop getppid $N)
awk -v b="$base_getppid" -v h="$hook_getppid" -v a="$after_getppid" 'BEGIN {
    printf "BENCH getppid ns/call: no hook %.1f, hooked %.1f, after unload %.1f, ratio hooked/no hook %.3f, added %.1f ns\n", b, h, a, h / b, h - b }'
awk -v b="$base_umount" -v h="$hook_umount" 'BEGIN {
    printf "BENCH tmpfs mount+umount ns/pair: no hook %.0f, hooked %.0f, ratio %.3f\n", b, h, h / b }'
awk -v b="$base_lp" -v h="$hook_lp" 'BEGIN {
    printf "BENCH live patch load until transition end ms: no hook %.1f, with the hook switched into it %.1f, ratio %.3f, switch adds %.1f ms\n", b / 1e6, h / 1e6, h / b, (h - b) / 1e6 }'
dmesg | grep -q 'BUG in GAZO' && echo "BENCH error: bug check"
VM
    chmod +x "$payload/run.sh"
    echo 2 > "$payload/.vm-smp"
    "$root/tests/vm/fetch-kernel.sh" "$kver" "$build/vm/kernels" >/dev/null
    "$root/tests/vm/run-vm.sh" --kernel-dir "$build/vm/kernels/$kver" --payload "$payload" \
        --log "$build/bench/hooks-$kver.log" --timeout 1200 --name "bench-hooks-$kver" >/dev/null || true
    echo "== $kver"
    grep -a '^BENCH' "$build/bench/hooks-$kver.log" | sed 's/\r$//' || echo "no results: see $build/bench/hooks-$kver.log"
done
