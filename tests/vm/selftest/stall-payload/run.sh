#!/bin/sh
# Runs inside the debug kernel's VM and never finishes: a writer waits in D
# state on a frozen file system, which the hung-task detector must report,
# and the payload then outlives the harness's time-out, at which the harness
# must dump the guest's tasks, the stuck writer among them.
. /payload/lib.sh
# Reported after 10 s instead of the kernel's 30, to keep the run short.
echo 10 > /proc/sys/kernel/hung_task_timeout_secs || t_fail hung_task_timeout "no hung-task detector"
dd if=/dev/zero of=/tmp/fs.img bs=1M count=8 2>/dev/null
dev=$(losetup -f) && losetup "$dev" /tmp/fs.img && mke2fs -F "$dev" >/dev/null 2>&1 &&
    mkdir -p /mnt/frozen && mount -t ext2 "$dev" /mnt/frozen && fsfreeze --freeze /mnt/frozen
if [ $? = 0 ]; then t_pass frozen; else t_fail frozen "could not freeze a file system"; fi
# Creating a file waits for the thaw, uninterruptibly.
touch /mnt/frozen/stuck &
while :; do sleep 1000; done
