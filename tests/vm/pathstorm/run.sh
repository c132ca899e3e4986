#!/bin/sh
# Path services under storms: the test artefact's pathstorm suite queries
# full, relative and by-superblock paths, the mount of a superblock and the
# access check from 4 kernel threads, first while 4 shell loops bind-mount,
# mount over and lazily unmount the queried file system (afterwards every
# mount of it goes, and so must its superblock: no mount reference leaked),
# then while stress-ng's rename stressor runs on another file system, and
# while a kernel thread keeps moving the rename sequence.
. /payload/lib.sh
cd /payload || exit 1
KO=/payload/faults/gazo.ko
# Seconds of queries per storm.
STORM_SECONDS=8
prepare_images "faults/gazo.ko"
chmod 755 / /mnt 2>/dev/null

# --- mounts, bind mounts and lazy unmounts of the queried file system --------
# The file system's list of mounts starts with a lazily unmounted one and
# with one in a private namespace that a sleeping process keeps; the queries
# look for the mount in the initial namespace past those, while 4 loops keep
# replacing the initial namespace's mounts: each binds its current mount to
# a second place, mounts another file system over a directory there with a
# bind of the queried one inside, and lazily unmounts the old place with
# what it holds, so detached mounts lie in the walk's way and go away under it.
S=/mnt/storm
mkdir -p $S/seed && mount -t tmpfs -o mode=755 tmpfs $S/seed
mkdir -p $S/seed/d $S/seed/m && echo f > $S/seed/d/f
unshare -m sleep 100000 &
holder=$!
own_namespace() { [ "$(readlink /proc/$holder/ns/mnt)" != "$(readlink /proc/self/ns/mnt)" ]; }
t_check mount_holder_started wait_until 100 own_namespace
for i in 0 1 2 3; do mkdir -p $S/w$i.0 $S/w$i.1 && mount --bind $S/seed $S/w$i.0; done
umount -l $S/seed
STOP=/tmp/storm.stop
rm -f $STOP /tmp/storm.*
storm_loop() {
    _cur=0; _n=0
    while [ ! -e $STOP ]; do
        _next=$((1 - _cur))
        _to=$S/w$1.$_next
        { mount --bind $S/w$1.$_cur $_to && mount -t tmpfs tmpfs $_to/m && mkdir $_to/m/x &&
            mount --bind $_to/d $_to/m/x && umount -l $S/w$1.$_cur; } || echo "loop $1" >> /tmp/storm.errors
        _cur=$_next; _n=$((_n + 1))
    done
    echo "$_n $_cur" > /tmp/storm.loop$1
}
for i in 0 1 2 3; do storm_loop $i & done
dmesg_mark
rc=$(load $KO selftest=pathstorm \
    "selftest_args=mounts:mountstorm:/proc/$holder/root$S/seed/d/f:$S/seed/d/f:d/f:$STORM_SECONDS:$S/w")
touch $STOP
wait_loops() { for i in 0 1 2 3; do [ -s /tmp/storm.loop$i ] || return 1; done; }
t_check mount_loops_ended wait_until 300 wait_loops
expect_rc mount_storm_load 0 "$rc"
echo "    mount loops (iterations, place left): $(cat /tmp/storm.loop0 /tmp/storm.loop1 /tmp/storm.loop2 /tmp/storm.loop3 | paste -sd, -)"
all_looped() { for i in 0 1 2 3; do [ "$(cut -d' ' -f1 /tmp/storm.loop$i)" -gt 0 ] || return 1; done; }
t_check mount_loops_ran all_looped
if [ -s /tmp/storm.errors ]; then t_fail mount_loops_clean "$(sort /tmp/storm.errors | uniq -c)"; else t_pass mount_loops_clean; fi
# What the loops left is unmounted plainly: a reference left on a mount
# would make it busy.
for i in 0 1 2 3; do
    left=$S/w$i.$(cut -d' ' -f2 /tmp/storm.loop$i)
    t_check mount_left_$i.unmounts sh -c "umount $left/m/x && umount $left/m && umount $left"
done
t_check storm_mounts_gone sh -c "! grep -q ' $S/' /proc/mounts"
kill $holder; wait $holder 2>/dev/null
# The unload half waits for the file system's superblock to go.
rmmod gazo
ktest_collect pathstorm

# --- renames on another file system --------------------------------------------
mkdir -p /mnt/t1 /mnt/rn
mount -t tmpfs -o mode=755 tmpfs /mnt/t1 && mount -t tmpfs tmpfs /mnt/rn
# A deep path: a long walk, which renames elsewhere would keep restarting
# (60 levels: the case's three names stay within a parameter's 1024 bytes).
deep=$(i=0; while [ $i -lt 60 ]; do printf 'd%02d/' $i; i=$((i + 1)); done; printf 'e')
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

# --- a rename sequence that never rests -----------------------------------------
# A kernel thread of the suite moves the rename sequence as fast as it can
# for as long as the queries run: only a walk that takes the rename lock
# after a failed pass gets through (on processors that really run at once).
dmesg_mark
rc=$(load $KO selftest=pathstorm "selftest_args=sequence:renameseq:/mnt/t1/$deep/f:/mnt/t1/$deep/f:$deep/f:$STORM_SECONDS")
expect_rc rename_sequence_load 0 "$rc"
rmmod gazo
ktest_collect pathstorm
umount /mnt/rn; umount /mnt/t1
exit 0
