#!/bin/sh
# The event core inside the kernel: the test artefact's "events" suite runs
# at load (delivery in priority order and passes, the interrupt-safe key
# query with interrupts disabled, kernel threads raising events while others
# change filters and close connections) and checks at unload that the
# rundowns completed and everything was given back; the module's leak check
# then runs at unload too.
. /payload/lib.sh
cd /payload || exit 1
./gazo-prepare faults/gazo.ko >/dev/null || t_fail prepare "gazo-prepare failed"

ktest_load events events
ktest_unload events events
expect_dmesg events_unloaded "Unloading base module"
