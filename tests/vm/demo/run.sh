#!/bin/sh
# Demonstration inside the VM: prepare, load, show the module's log and its
# parameter, unload.
. /payload/lib.sh
cd /payload || exit 1
echo "== gazo-prepare gazo.ko"
./gazo-prepare gazo.ko
dmesg_mark
echo "== insmod gazo.ko"
insmod gazo.ko && t_pass demo_load || t_fail demo_load "insmod failed"
dmesg_since_mark | grep -F gazo
echo "== /sys/module/gazo/parameters/enable_fs_contexts: $(cat /sys/module/gazo/parameters/enable_fs_contexts)"
dmesg_mark
echo "== rmmod gazo"
rmmod gazo && t_pass demo_unload || t_fail demo_unload "rmmod failed"
dmesg_since_mark | grep -F gazo
