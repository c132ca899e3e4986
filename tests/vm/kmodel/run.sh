#!/bin/sh
# The kernel-model objects inside the kernel: the test artefact's "kmodel"
# suite runs at load (8 kernel threads), then the module unloads with its
# leak check.
. /payload/lib.sh
cd /payload || exit 1
./gazo-prepare faults/gazo.ko >/dev/null || t_fail prepare "gazo-prepare failed"

dmesg_mark
rc=$(./modload faults/gazo.ko selftest=kmodel | sed -n 's/^rc=//p')
if [ "$rc" = 0 ]; then t_pass kmodel_load; else t_fail kmodel_load "load returned $rc"; fi
t_check kmodel_unload rmmod gazo
ktest_collect kmodel
expect_dmesg kmodel_unloaded "Unloading base module"
