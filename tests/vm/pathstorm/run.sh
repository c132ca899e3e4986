#!/bin/sh
# Path services under storms: the test artefact's pathstorm suite queries
# full, relative and by-superblock paths, the mount of a superblock and the
# access check from 4 kernel threads, first while 4 shell loops bind-mount,
# mount over and lazily unmount the queried file system (afterwards every
# mount of it goes, and so must its superblock: no mount reference leaked),
# then while stress-ng's rename stressor runs on another file system.
. /payload/lib.sh
cd /payload || exit 1
KO=/payload/faults/gazo.ko
# Seconds of queries per storm.
STORM_SECONDS=8
prepare_images "faults/gazo.ko"
chmod 755 / /mnt 2>/dev/null

# --- mounts, bind mounts and lazy unmounts of the queried file system --------
B=/mnt/storm/base
mkdir -p $B && mount -t tmpfs -o mode=755 tmpfs $B
mkdir -p $B/d $B/e $B/m2 $B/m3 && echo f > $B/d/f
STOP=/tmp/storm.stop
rm -f $STOP /tmp/storm.*
# bind_loop I: a bind mount of the file system with a second bind of it
# inside, both detached by one lazy unmount.
bind_loop() {
    _t=/mnt/storm/b$1; mkdir -p $_t; _n=0
    while [ ! -e $STOP ]; do
        mount --bind $B $_t && mount --bind $B/d $_t/e && umount -l $_t || echo "bind loop $1" >> /tmp/storm.errors
        _n=$((_n + 1))
    done
    echo $_n > /tmp/storm.loops$1
}
# over_loop I: another file system mounted over a directory of the queried
# one, a bind of the queried one inside it, both detached lazily.
over_loop() {
    _t=$B/m$1; _n=0
    while [ ! -e $STOP ]; do
        mount -t tmpfs tmpfs $_t && mkdir $_t/x && mount --bind $B/d $_t/x && umount -l $_t ||
            echo "over loop $1" >> /tmp/storm.errors
        _n=$((_n + 1))
    done
    echo $_n > /tmp/storm.loops$1
}
bind_loop 0 & bind_loop 1 & over_loop 2 & over_loop 3 &
dmesg_mark
rc=$(load $KO selftest=pathstorm "selftest_args=mounts:mountstorm:$B/d/f:$B/d/f:d/f:$STORM_SECONDS")
touch $STOP
wait
expect_rc mount_storm_load 0 "$rc"
loops=$(cat /tmp/storm.loops0 /tmp/storm.loops1 /tmp/storm.loops2 /tmp/storm.loops3 2>/dev/null | paste -sd' ' -)
echo "    mount loops: $loops"
all_looped() { [ "$(for f in 0 1 2 3; do [ -s /tmp/storm.loops$f ] && [ "$(cat /tmp/storm.loops$f)" -gt 0 ] && echo y; done | wc -l)" = 4 ]; }
t_check mount_loops_ran all_looped
if [ -s /tmp/storm.errors ]; then t_fail mount_loops_clean "$(sort /tmp/storm.errors | uniq -c)"; else t_pass mount_loops_clean; fi
# Plainly unmounted: a reference left on the mount would make it busy.
t_check base_unmounts umount $B
t_check base_gone sh -c "! grep -q ' $B ' /proc/mounts"
# The unload half waits for the file system's superblock to go.
rmmod gazo
ktest_collect pathstorm

# --- renames on another file system --------------------------------------------
mkdir -p /mnt/t1 /mnt/rn
mount -t tmpfs -o mode=755 tmpfs /mnt/t1 && mount -t tmpfs tmpfs /mnt/rn
deep=d01/d02/d03/d04/d05/d06/d07/d08/d09/d10/d11/d12/d13/d14/d15/d16
mkdir -p /mnt/t1/$deep && echo f > /mnt/t1/$deep/f
stress-ng --rename 4 --temp-path /mnt/rn --timeout 600s > /tmp/stress-ng.out 2>&1 &
stress=$!
renaming() { ls /mnt/rn | grep -q stress-ng; }
t_check rename_stressor_started wait_until 300 renaming
dmesg_mark
rc=$(load $KO selftest=pathstorm "selftest_args=renames:storm:/mnt/t1/$deep/f:/mnt/t1/$deep/f:$deep/f:$STORM_SECONDS")
expect_rc rename_storm_load 0 "$rc"
t_check rename_stressor_still_running kill -0 $stress
kill -INT $stress; wait $stress
sed 's/^/    | /' /tmp/stress-ng.out | tail -5
rmmod gazo
ktest_collect pathstorm
umount /mnt/rn; umount /mnt/t1
exit 0
