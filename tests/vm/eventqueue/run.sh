#!/bin/sh
# Offline queues and dynamic filter sets inside the kernel: the test
# artefact's "eventqueue" suite runs at load (events queued from a timer
# callback with interrupts off, the depth limit and its drop rules, a lost
# sink and the time-out, four kernel threads evaluating a dynamic filter set
# while the key's filters churn) and checks at unload that
# everything was given back; the module's leak check then runs too.
. /payload/lib.sh
cd /payload || exit 1
./gazo-prepare faults/gazo.ko >/dev/null || t_fail prepare "gazo-prepare failed"

ktest_load eventqueue eventqueue
ktest_unload eventqueue eventqueue
expect_dmesg eventqueue_unloaded "Unloading base module"
