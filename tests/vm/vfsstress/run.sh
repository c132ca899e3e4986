#!/bin/sh
# The VFS hooks under Debian's stress-ng file stressors (open, rename,
# dentry, filename, chmod, utime, io, fifo) on a tmpfs and on an ext4 at once,
# beside a mount loop of the suite's own, with gazo.enable_fs_contexts=1:
# first with the test driver recording, then with it denying every create,
# write and rename of a file whose name ends in "7"; no oops, warning, lockup
# or hung task (the harness fails the run on any), every stop clean (a leak
# is a bug check at unload). Then load/unload cycles under that load, each
# ending with nothing left attached to ftrace, and the unload's time set
# beside the kernel's function tracer switching the same functions off under
# the same load (printed, not judged).
# VFSSTRESS_SECONDS sets each stress run (20 s; the full run is 120 s),
# VFSSTRESS_CYCLES the load/unload cycles (5; the full run is 50: under TCG
# with the load running a cycle takes 25 s on 6.1 and about a minute on
# 5.10); both come on the kernel command line (GAZO_VM_APPEND, with
# GAZO_VM_TIMEOUT for the longer run; README).
. /payload/lib.sh
cd /payload || exit 1
prepare_images faults/gazo.ko
STRESS=${VFSSTRESS_SECONDS:-20}
CYCLES=${VFSSTRESS_CYCLES:-5}
ENABLED=/sys/kernel/tracing/enabled_functions
modprobe loop && modprobe crc32c_generic && modprobe ext4 || t_fail vfsstress_modules "loop or ext4 missing"

mkdir -p /mnt/t /mnt/e /mnt/m /mnt/mb
mount -t tmpfs -o size=256m gzs_tmpfs /mnt/t
mount -o loop /payload/ext4.img /mnt/e || t_fail ext4_mount "mount failed"

# mount_loop STOPFILE COUNTFILE: mounts a tmpfs, writes a file in it, binds
# it elsewhere and unmounts both, until STOPFILE exists; then writes how many
# rounds it made.
mount_loop() {
    _n=0
    while [ ! -e "$1" ]; do
        mount -t tmpfs gzs_loop /mnt/m && printf x > /mnt/m/f && mount --bind /mnt/m /mnt/mb && umount /mnt/mb
        umount /mnt/m
        _n=$((_n + 1))
    done
    echo $_n > "$2"
}

# stress DIR SECONDS OUT: the file stressors on DIR, one worker each.
stress() {
    mkdir -p "$1/sng"
    timeout -s KILL $(($2 + 120)) /usr/bin/stress-ng --temp-path "$1/sng" --timeout "$2s" \
        --open 1 --rename 1 --dentry 1 --filename 1 --chmod 1 --utime 1 --io 1 --fifo 1 \
        --metrics-brief > "$3" 2>&1
}

# counts: the test driver's counts logged by the suite's unload since the mark.
counts() { dmesg_since_mark | sed -n 's/.*gazo-ktest: vfsstress counts //p' | tail -n 1; }
count_of() { printf '%s\n' "$1" | sed -n "s/.*$2 \([0-9]*\).*/\1/p"; }

# storm NAME EXPECT_SUCCESS: both stress runs and the mount loop at once,
# while the artefact is loaded.
storm() {
    rm -f /tmp/stop-mounts /tmp/mounts.count
    mount_loop /tmp/stop-mounts /tmp/mounts.count &
    loop=$!
    stress /mnt/t "$STRESS" /tmp/$1-tmpfs.out &
    st=$!
    stress /mnt/e "$STRESS" /tmp/$1-ext4.out
    rce=$?
    wait $st
    rct=$?
    touch /tmp/stop-mounts
    wait $loop
    for fs in tmpfs ext4; do
        rc=$rct; [ $fs = ext4 ] && rc=$rce
        if [ $rc = 137 ]; then
            t_fail "$1.${fs}_stress_ended" "stress-ng did not end within $((STRESS + 120)) s"
        elif [ "$2" = 1 ] && ! { [ $rc = 0 ] && grep -q "successful run completed" /tmp/$1-$fs.out; }; then
            t_fail "$1.${fs}_stress_passed" "stress-ng exited $rc"; sed 's/^/    | /' /tmp/$1-$fs.out
        else
            t_pass "$1.${fs}_stress_ended"
        fi
    done
    if [ "$(cat /tmp/mounts.count 2>/dev/null || echo 0)" -gt 0 ]; then t_pass "$1.mount_loop_ran"
    else t_fail "$1.mount_loop_ran" "no round of the mount loop"; fi
    rm -rf /mnt/t/sng /mnt/e/sng
}

# Recording: every stressor's operations reach the test driver.
ktest_load record vfsstress enable_fs_contexts=1
ktest_collect vfsstress
storm record 1
dmesg_mark
ktest_unload record vfsstress
c=$(counts)
echo "    record counts: $c"
for kind in create write rename cleanup mount; do
    if [ "$(count_of "$c" $kind)" -gt 0 ] 2>/dev/null; then t_pass "record.driver_saw_$kind"
    else t_fail "record.driver_saw_$kind" "counts <$c>"; fi
done
expect_rc record.nothing_denied 0 "$(count_of "$c" denied)"
t_check record.ftrace_clean ftrace_clean

# Denying: the same load, with creates, writes and renames of names ending in
# "7" refused (the stressors may report the refusals; they must end).
ktest_load deny vfsstress enable_fs_contexts=1 selftest_args=d:deny:7
ktest_collect vfsstress
storm deny 0
dmesg_mark
ktest_unload deny vfsstress
c=$(counts)
echo "    deny counts: $c"
if [ "$(count_of "$c" denied)" -gt 0 ] 2>/dev/null; then t_pass deny.driver_denied
else t_fail deny.driver_denied "counts <$c>"; fi
t_check deny.ftrace_clean ftrace_clean

# rmmod_parts LOG: where one rmmod's time went, from the kernel log's
# timestamps: from the suite's mark to the unload sequence's first line (the
# rmmod program, the module loader before the module's exit), the unload
# sequence to its closing banner, and from there to the mark after rmmod
# returned (the destructors, the module loader after the exit, rmmod's end).
rmmod_parts() {
    awk 'function ts() { match($0, /^\[ *[0-9]+\.[0-9]+\]/); return substr($0, 2, RLENGTH - 2) + 0 }
        /gzs-vfsstress: rmmod begins/ { a = ts() } /\[gazo\] Begin unloading/ { b = ts() }
        /\[gazo\] Unloading base module/ { u = ts() } /gzs-vfsstress: rmmod ended/ { e = ts() }
        END { printf "%.2f %.2f %.2f\n", b - a, u - b, e - u }' "$1"
}

# seconds_since T0: seconds (two decimals) from an uptime reading to now.
uptime_now() { cut -d' ' -f1 /proc/uptime; }
seconds_since() { awk -v a="$1" -v b="$(uptime_now)" 'BEGIN { printf "%.2f", b - a }'; }

# Load/unload cycles under the load: stress on both file systems and the
# mount loop run throughout, for as long as the cycles take.
rm -f /tmp/stop-mounts /tmp/mounts.count
mount_loop /tmp/stop-mounts /tmp/mounts.count &
loop=$!
mkdir -p /mnt/t/sng /mnt/e/sng
/usr/bin/stress-ng --temp-path /mnt/t/sng --timeout 3600s --open 1 --rename 1 --dentry 1 --filename 1 \
    --chmod 1 --utime 1 --io 1 --fifo 1 > /tmp/cycles-tmpfs.out 2>&1 &
st1=$!
/usr/bin/stress-ng --temp-path /mnt/e/sng --timeout 3600s --open 1 --rename 1 --dentry 1 --filename 1 \
    --chmod 1 --utime 1 --io 1 --fifo 1 > /tmp/cycles-ext4.out 2>&1 &
st2=$!
# Each cycle's own stretch of the kernel log is judged (the stressors' opens
# that fail after their pre-create log a line each, and a long stretch would
# outrun the log buffer): both halves of the suite pass, and the module's
# leak check at unload, which reports only what it finds, is silent.
bad=0 i=0 slowest=0 total=0 parts="0 0 0"
while [ $i -lt "$CYCLES" ]; do
    dmesg_mark
    rc=$(load faults/gazo.ko selftest=vfsstress enable_fs_contexts=1)
    [ "$rc" = 0 ] || { bad=$((bad + 1)); echo "    cycle $i: load returned $rc"; }
    # Every hook of the load, for the function tracer below.
    [ $i = 0 ] && cut -d' ' -f1 $ENABLED | sort -u > /tmp/hooked
    t0=$(uptime_now)
    echo "gzs-vfsstress: rmmod begins" > /dev/kmsg
    rmmod gazo || { bad=$((bad + 1)); echo "    cycle $i: rmmod failed"; }
    echo "gzs-vfsstress: rmmod ended" > /dev/kmsg
    took=$(seconds_since "$t0")
    total=$(awk -v a="$total" -v b="$took" 'BEGIN { print a + b }')
    slowest=$(awk -v a="$slowest" -v b="$took" 'BEGIN { print (b > a) ? b : a }')
    ftrace_clean > /dev/null || { bad=$((bad + 1)); echo "    cycle $i: left on ftrace: $(cat $ENABLED | tr '\n' ' ')"; }
    dmesg_since_mark > /tmp/cycle.log
    set -- $(rmmod_parts /tmp/cycle.log)
    echo "    cycle $i: rmmod $took s: $1 s before the unload sequence, $2 s in it, $3 s after it"
    parts=$(awk -v p="$parts" -v b="$1" -v i="$2" -v a="$3" 'BEGIN { split(p, s); printf "%s %s %s", s[1] + b, s[2] + i, s[3] + a }')
    clean=$(grep -c 'gazo-ktest: vfsstress: [0-9]* passed, 0 failed' /tmp/cycle.log)
    [ "$clean" = 2 ] || { bad=$((bad + 1)); echo "    cycle $i: $clean clean suite halves of 2"; grep 'gazo-ktest: FAIL' /tmp/cycle.log; }
    if grep -E "PushLock count|kalloc chunks count|kmem_cache count" /tmp/cycle.log; then
        bad=$((bad + 1)); echo "    cycle $i: leak check reports"
    fi
    i=$((i + 1))
done
if [ $bad = 0 ]; then t_pass "cycles_$CYCLES"; else t_fail "cycles_$CYCLES" "$bad failures"; fi
echo "    rmmod under load, all hooks ($(wc -l < /tmp/hooked) functions): mean $(awk -v a="$total" -v n="$CYCLES" 'BEGIN { printf "%.2f", a / n }') s, slowest $slowest s over $CYCLES cycles"
echo "    of which (means): $(awk -v p="$parts" -v n="$CYCLES" 'BEGIN { split(p, s); printf "%.2f s before the unload sequence (rmmod, the module loader), %.2f s in it, %.2f s after it (destructors, the module loader, rmmod)", s[1] / n, s[2] / n, s[3] / n }')"

# The kernel's function tracer on the same functions under the same load:
# the time of switching it off.
T=/sys/kernel/tracing
if [ -s /tmp/hooked ] && [ -w $T/set_ftrace_filter ]; then
    : > $T/set_ftrace_filter
    while read -r fn; do echo "$fn" >> $T/set_ftrace_filter; done < /tmp/hooked
    tracer_total=0 tracer_slowest=0 n=0
    while [ $n -lt 5 ]; do
        echo function > $T/current_tracer
        t0=$(uptime_now)
        echo nop > $T/current_tracer
        took=$(seconds_since "$t0")
        tracer_total=$(awk -v a="$tracer_total" -v b="$took" 'BEGIN { print a + b }')
        tracer_slowest=$(awk -v a="$tracer_slowest" -v b="$took" 'BEGIN { print (b > a) ? b : a }')
        n=$((n + 1))
    done
    : > $T/set_ftrace_filter
    echo "    function tracer off under load, same functions: mean $(awk -v a="$tracer_total" 'BEGIN { printf "%.2f", a / 5 }') s, slowest $tracer_slowest s over 5 switches"
fi
kill $st1 $st2 2>/dev/null
touch /tmp/stop-mounts
wait
t_check cycles_ftrace_clean ftrace_clean
umount /mnt/e; umount /mnt/t
