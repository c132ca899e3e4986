#!/bin/sh
# The filter-manager emulation's objects inside the kernel: the test
# artefact's "fltmgr" suite at load (contexts, slots, callback contexts and a
# create the test driver denies), then the unload's leak check.
. /payload/lib.sh
cd /payload || exit 1
prepare_images faults/gazo.ko

ktest_load fltmgr fltmgr
ktest_unload fltmgr fltmgr
expect_dmesg fltmgr_unloaded "Unloading base module"
