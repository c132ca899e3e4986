#!/bin/sh
# The library's storages and helpers inside the kernel: the test artefact's
# "dexil" suite runs at load (the interrupt-safe matches with interrupts
# disabled, readers and writers on kernel threads) and checks at unload that
# every push lock, block and cache was given back; the module's leak check
# then runs at unload too.
. /payload/lib.sh
cd /payload || exit 1
prepare_images faults/gazo.ko

ktest_load dexil dexil
ktest_unload dexil dexil
expect_dmesg dexil_unloaded "Unloading base module"

# Every cache of the library under its own name: with slub_debug (this
# suite's .vm-append) caches are never merged and each has an entry of its
# name in /sys/kernel/slab; one whose name a later cache took loses it.
ktest_load cachenames cachenames
live=$(dmesg_since_mark | sed -n 's/.*test: cachenames: \([0-9]*\) caches live.*/\1/p' | tail -n 1)
listed=$(find /sys/kernel/slab -maxdepth 1 -name 'tag_*' | wc -l)
if [ -n "$live" ] && [ "$live" -gt 0 ] && [ "$listed" = "$live" ]; then
    t_pass cachenames_each_cache_listed_under_its_own_name
else
    t_fail cachenames_each_cache_listed_under_its_own_name "$live caches live, $listed listed: $(ls /sys/kernel/slab | grep '^tag_' | tr '\n' ' ')"
fi
ktest_unload cachenames cachenames
