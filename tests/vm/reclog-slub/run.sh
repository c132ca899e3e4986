#!/bin/sh
# The record log in the kernel with the slab allocator checking and red-
# zoning every object (.vm-append): writers with interrupts disabled and a
# reader (the in-kernel "reclog" suite), then unload with the leak check.
. /payload/lib.sh
cd /payload || exit 1
./gazo-prepare faults/gazo.ko >/dev/null || t_fail prepare "gazo-prepare failed"
grep -o 'slub_debug=[^ ]*' /proc/cmdline || true
dmesg_mark
rc=$(./modload faults/gazo.ko selftest=reclog | sed -n 's/^rc=//p')
if [ "$rc" = 0 ]; then t_pass reclog_load; else t_fail reclog_load "load returned $rc"; fi
t_check reclog_unload rmmod gazo
ktest_collect reclog
expect_dmesg reclog_unloaded "Unloading base module"
