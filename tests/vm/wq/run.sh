#!/bin/sh
# The library's work queues and deferred release in the kernel: worker and
# control threads as the kernel lists them, the in-kernel "wq" suite, then
# load/unload cycles with work still queued; no worker may outlive rmmod.
. /payload/lib.sh
cd /payload || exit 1
prepare_images faults/gazo.ko

workers() { cat /proc/[0-9]*/comm 2>/dev/null | grep -c '^gazoKWorker$'; }

ktest_load wq wq
# 3 + 5 + 3 workers and one control thread per queue.
n=$(workers)
if [ "$n" = 14 ]; then t_pass wq_threads_after_start; else t_fail wq_threads_after_start "$n gazoKWorker threads"; fi
ktest_unload wq wq
n=$(workers)
if [ "$n" = 0 ]; then t_pass wq_no_worker_after_rmmod; else t_fail wq_no_worker_after_rmmod "$n left"; fi

dmesg_mark
bad=0
i=0
while [ $i -lt 50 ]; do
    rc=$(load faults/gazo.ko selftest=wq_cycle)
    [ "$rc" = 0 ] || { bad=$((bad + 1)); echo "cycle $i: load returned $rc"; }
    rmmod gazo || { bad=$((bad + 1)); echo "cycle $i: rmmod failed"; }
    n=$(workers)
    [ "$n" = 0 ] || { bad=$((bad + 1)); echo "cycle $i: $n workers after rmmod"; }
    i=$((i + 1))
done
if [ $bad = 0 ]; then t_pass wq_cycles_50; else t_fail wq_cycles_50 "$bad failures"; fi
p=$(dmesg_since_mark | grep -c 'gazo-ktest: FAIL wq_cycle')
f=$(dmesg_since_mark | grep -c 'gazo-ktest: wq_cycle: ')
if [ "$p" = 0 ] && [ "$f" = 100 ]; then t_pass wq_cycle_suites; else t_fail wq_cycle_suites "$p failing checks, $f summaries"; fi
expect_dmesg wq_unloaded "Unloading base module"
