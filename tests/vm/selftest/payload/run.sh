#!/bin/sh
# Runs inside the test VM: exercises the harness and lib.sh end to end.
. /payload/lib.sh

# Opt-in deliberate failures, so the harness's detection can be shown:
#   test - report a failed test;  warn - make the module WARN at load.
mode=$(cat /payload/.selftest-fail 2>/dev/null)

t_check mount-proc grep -q ' /proc proc ' /proc/mounts
t_check mount-sysfs grep -q ' /sys sysfs ' /proc/mounts
t_check mount-tracefs test -e /sys/kernel/tracing/trace
t_check mount-debugfs grep -q ' /sys/kernel/debug debugfs ' /proc/mounts
t_check mount-tmpfs grep -q ' /tmp tmpfs ' /proc/mounts
t_check devtmpfs test -c /dev/null

dmesg_mark
if [ "$mode" = warn ]; then
    # With panic_on_warn the VM dies here; nothing below should run.
    insmod /payload/gazo_selftest.ko warn=1
    t_fail warn-survived "kernel did not panic on WARN"
fi
t_check insmod insmod /payload/gazo_selftest.ko
expect_dmesg module-init-logged "gazo_selftest: hello from the test VM"
t_check module-listed grep -q '^gazo_selftest ' /proc/modules
t_check rmmod rmmod gazo_selftest
expect_dmesg module-exit-logged "gazo_selftest: goodbye"

# In-tree modules come from the kernel package (see .need-kernel-modules);
# zram has a dependency, so this also checks dependency resolution.
t_check modprobe-in-tree modprobe zram
t_check in-tree-loaded test -d /sys/module/zram
t_check modprobe-remove modprobe -r zram

# Marks must only see what came after them.
dmesg_mark
if dmesg_since_mark | grep -qF "gazo_selftest: goodbye"; then
    t_fail dmesg-mark "old message seen after a new mark"
else
    t_pass dmesg-mark
fi

if [ "$mode" = test ]; then
    t_fail deliberate-failure "requested by the self-test fail mode"
fi
