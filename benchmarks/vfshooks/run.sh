#!/bin/sh
# VM payload of the VFS-hook benchmark (benchmarks/run.sh vfshooks), one run,
# printed as "gazo-bench:" ratios against the module not loaded:
#   - open+close of an existing file on tmpfs and on ext4 (loop device), with
#     every VFS hook installed and the test driver passing everything
#     through, and with a fanotify FAN_OPEN listener on the same mount instead;
#   - 4 KiB writes into a pipe (no superblock context: the ftrace pre-filter
#     refuses them) and into a filtered tmpfs file;
#   - the same four loops with the module not loaded and the kernel's own
#     function tracer on the functions the hooks take (read from
#     enabled_functions with the module loaded once before the rounds),
#     recording off (tracing_on 0: the trampoline, the register save and one
#     callback per hooked call, which stops at the ring buffer) and recording
#     on, as ratios against not loaded: what ftrace alone costs on that path;
#     each such line names the hooked functions a loop calls, with their calls
#     per operation from a short recorded run;
#   - the time of an rmmod with every VFS hook installed, against the kernel's
#     function tracer switching the same functions off (no load running).
# Rounds alternate between the module not loaded (nothing installed, then the
# tracer recording off, then on) and loaded (VFS_BENCH_ROUNDS, 3); each
# figure is the fastest chunk of 200 operations over its side's rounds: a
# host busy with other VMs only slows a chunk, and a drift of the host's load
# hits both sides alike.
. /payload/lib.sh
cd /payload || exit 1
prepare_images faults/gazo.ko
modprobe loop && modprobe crc32c_generic && modprobe ext4
mkdir -p /mnt/t /mnt/e
mount -t tmpfs bench /mnt/t
mount -o loop /payload/ext4.img /mnt/e
echo data > /mnt/t/file; echo data > /mnt/e/file
N=${VFS_BENCH_N:-20000} W=${VFS_BENCH_W:-20000} ROUNDS=${VFS_BENCH_ROUNDS:-3}
T=/sys/kernel/tracing
grep -q " $T tracefs " /proc/mounts || mount -t tracefs nodev $T
fastest() { sort -n | head -n 1; }
measure() { # key command...: appends the command's fastest chunk to /tmp/vb.key
    _k=$1; shift
    "$@" | sed -n 's/^fastest_chunk_ns_per_op //p' >> /tmp/vb.$_k
}
round() { # side: open tmpfs, open ext4, pipe write, file write
    measure "$1_ot" ./vfs_bench open /mnt/t/file $N
    measure "$1_oe" ./vfs_bench open /mnt/e/file $N
    measure "$1_wp" ./vfs_bench pipe-write $W
    measure "$1_wf" ./vfs_bench write /mnt/t/wfile $W
}
# The tracer's functions are the hooks' own.
tracer_on_hooks faults/gazo.ko selftest=vfshooks enable_fs_contexts=1
tracer_failed=0 wrong_recording=0
tracer_round() { # side tracing_on: the four loops under the function tracer
    echo "$2" > $T/tracing_on
    if echo function > $T/current_tracer; then round "$1"; else tracer_failed=$((tracer_failed + 1)); fi
    echo 0 > $T/tracing_on
    if grep -qv '^#' $T/trace; then wrote=1; else wrote=0; fi
    [ "$wrote" = "$2" ] || wrong_recording=$((wrong_recording + 1))
    echo nop > $T/current_tracer
    echo 1 > $T/tracing_on
    echo > $T/trace
}
calls_ot=$(tracer_calls 1000 ./vfs_bench open /mnt/t/file 1000)
calls_oe=$(tracer_calls 1000 ./vfs_bench open /mnt/e/file 1000)
calls_wp=$(tracer_calls 1000 ./vfs_bench pipe-write 1000)
calls_wf=$(tracer_calls 1000 ./vfs_bench write /mnt/t/wfile 1000)
rm -f /tmp/vb.*
loads=0
r=0
while [ $r -lt "$ROUNDS" ]; do
    round base
    measure fan_ot ./vfs_bench fanotify-open /mnt/t/file $N
    measure fan_oe ./vfs_bench fanotify-open /mnt/e/file $N
    tracer_round troff 0
    tracer_round tron 1
    [ "$(load faults/gazo.ko selftest=vfshooks enable_fs_contexts=1)" = 0 ] && loads=$((loads + 1))
    round hook
    r=$((r + 1))
    [ $r -lt "$ROUNDS" ] && rmmod gazo
done
expect_rc bench_loads "$ROUNDS" "$loads"
expect_rc bench_tracer_rounds 0 "$tracer_failed"
# Recording off wrote no entry, recording on wrote some.
expect_rc bench_tracer_recorded_as_set 0 "$wrong_recording"
echo > $T/set_ftrace_filter
for k in base_ot base_oe base_wp base_wf hook_ot hook_oe hook_wp hook_wf fan_ot fan_oe \
    troff_ot troff_oe troff_wp troff_wf tron_ot tron_oe tron_wp tron_wf; do
    eval "$k=\$(fastest < /tmp/vb.$k)"
done
hooked=$(grep -cE '^(security_|notify_change|vfs_|do_splice_direct|do_filp_open|do_dentry_open|locks_remove_file|ima_file_free|generic_shutdown_super|__destroy_inode)' \
    /sys/kernel/tracing/enabled_functions)
unload_ns=$(./syscall_loop run rmmod gazo | sed -n 's/^ns //p')
t_check bench_unloaded sh -c '! grep -q "^gazo " /proc/modules'
# The kernel's function tracer switching the same functions off.
for f in notify_change vfs_write vfs_writev do_splice_direct vfs_clone_file_range \
    vfs_copy_file_range do_filp_open do_dentry_open security_inode_create vfs_create vfs_rename \
    ima_file_free locks_remove_file security_sb_free security_sb_umount security_sb_kern_mount \
    security_sb_alloc generic_shutdown_super __destroy_inode; do echo $f >> $T/set_ftrace_filter 2>/dev/null; done
echo function > $T/current_tracer
tracer_off_ns=$(./syscall_loop run sh -c "echo nop > $T/current_tracer" | sed -n 's/^ns //p')
echo > $T/set_ftrace_filter
mode=$(vm_mode)
line() { # label base hooked [fanotify]
    awk -v l="$1" -v b="$2" -v h="$3" -v f="$4" -v r="$ROUNDS" -v m="$mode" 'BEGIN {
        printf "gazo-bench: %s ns/op, fastest chunk of 200 over %d interleaved rounds: not loaded %.0f, hooks %.0f; hooks/not loaded %.3f", l, r, b, h, h / b
        if (f != "") printf "; fanotify FAN_OPEN %.0f, fanotify/not loaded %.3f", f, f / b
        printf ", mode %s\n", m }'
}
line "open+close tmpfs" "$base_ot" "$hook_ot" "$fan_ot"
line "open+close ext4" "$base_oe" "$hook_oe" "$fan_oe"
line "4 KiB write to a pipe (no context)" "$base_wp" "$hook_wp"
line "4 KiB write to a filtered tmpfs file" "$base_wf" "$hook_wf"
nfunc=$(wc -l < /tmp/hooked_functions)
tracer_line() { # label base recording-off recording-on calls
    awk -v l="$1" -v b="$2" -v o="$3" -v t="$4" -v c="$5" -v n="$nfunc" -v r="$ROUNDS" -v m="$mode" 'BEGIN {
        printf "gazo-bench: %s ns/op, fastest chunk of 200 over %d interleaved rounds, module not loaded: nothing installed %.0f; the function tracer on the %d hooked functions (calls per op: %s): recording off %.0f, tracer/nothing %.3f; recording on %.0f, recording tracer/nothing %.3f, mode %s\n", l, r, b, n, c, o, o / b, t, t / b, m }'
}
tracer_line "open+close tmpfs" "$base_ot" "$troff_ot" "$tron_ot" "$calls_ot"
tracer_line "open+close ext4" "$base_oe" "$troff_oe" "$tron_oe" "$calls_oe"
tracer_line "4 KiB write to a pipe (no context)" "$base_wp" "$troff_wp" "$tron_wp" "$calls_wp"
tracer_line "4 KiB write to a filtered tmpfs file" "$base_wf" "$troff_wf" "$tron_wf" "$calls_wf"
awk -v u="$unload_ns" -v t="$tracer_off_ns" -v n="$hooked" -v m="$mode" 'BEGIN {
    printf "gazo-bench: rmmod with %d VFS hooks %.0f ms; the function tracer switching them off %.0f ms; ratio %.2f (no load), mode %s\n", n, u / 1e6, t / 1e6, u / t, m }'
