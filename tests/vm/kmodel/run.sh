#!/bin/sh
# The kernel-model objects inside the kernel: the test artefact's "kmodel"
# suite runs at load (8 kernel threads), then the module unloads with its
# leak check.
. /payload/lib.sh
cd /payload || exit 1
prepare_images faults/gazo.ko

ktest_load kmodel kmodel
ktest_unload kmodel kmodel
expect_dmesg kmodel_unloaded "Unloading base module"
