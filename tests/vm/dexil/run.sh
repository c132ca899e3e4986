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
