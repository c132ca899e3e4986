#!/bin/sh
# The record log in the kernel: writers with interrupts disabled and a
# reader (the in-kernel "reclog" suite), then unload with the leak check.
# The reclog-slub suite runs this same script on a kernel booted with the
# slab allocator checking and red-zoning every object (its .vm-append).
. /payload/lib.sh
cd /payload || exit 1
prepare_images faults/gazo.ko
grep -o 'slub_debug=[^ ]*' /proc/cmdline || true
ktest_load reclog reclog
ktest_unload reclog reclog
expect_dmesg reclog_unloaded "Unloading base module"
