#!/bin/sh
# VM payload of the VFS-hook benchmark (benchmarks/run.sh vfshooks), one run,
# printed as "gazo-bench:" ratios against the module not loaded:
#   - open+close of an existing file on tmpfs and on ext4 (loop device), with
#     every VFS hook installed and the test driver passing everything
#     through, and with a fanotify FAN_OPEN listener on the same mount instead;
#   - 4 KiB writes into a pipe (no superblock context: the ftrace pre-filter
#     refuses them) and into a filtered tmpfs file;
#   - the time of an rmmod with every VFS hook installed, against the kernel's
#     function tracer switching the same functions off (no load running).
# Medians of three rounds; the baselines are measured again after unload.
. /payload/lib.sh
cd /payload || exit 1
prepare_images faults/gazo.ko
modprobe loop && modprobe crc32c_generic && modprobe ext4
mkdir -p /mnt/t /mnt/e
mount -t tmpfs bench /mnt/t
mount -o loop /payload/ext4.img /mnt/e
echo data > /mnt/t/file; echo data > /mnt/e/file
N=${VFS_BENCH_N:-20000} W=${VFS_BENCH_W:-20000}
median() { sort -n | sed -n '2p'; }
measure() { for _i in 1 2 3; do "$@" | sed -n 's/^ns_per_op //p'; done | median; }
round() { # prefix: open tmpfs, open ext4, pipe write, file write
    eval "$1_ot=\$(measure ./vfs_bench open /mnt/t/file $N)"
    eval "$1_oe=\$(measure ./vfs_bench open /mnt/e/file $N)"
    eval "$1_wp=\$(measure ./vfs_bench pipe-write $W)"
    eval "$1_wf=\$(measure ./vfs_bench write /mnt/t/wfile $W)"
}
round base
fan_ot=$(measure ./vfs_bench fanotify-open /mnt/t/file $N)
fan_oe=$(measure ./vfs_bench fanotify-open /mnt/e/file $N)
expect_rc bench_load 0 "$(load faults/gazo.ko selftest=vfshooks enable_fs_contexts=1)"
round hook
hooked=$(grep -cE '^(security_|notify_change|vfs_|do_splice_direct|do_filp_open|do_dentry_open|locks_remove_file|ima_file_free|generic_shutdown_super|__destroy_inode)' \
    /sys/kernel/tracing/enabled_functions)
unload_ns=$(./syscall_loop run rmmod gazo | sed -n 's/^ns //p')
t_check bench_unloaded sh -c '! grep -q "^gazo " /proc/modules'
round after
# The kernel's function tracer switching the same functions off.
T=/sys/kernel/tracing
for f in security_file_free notify_change vfs_write vfs_writev do_splice_direct vfs_clone_file_range \
    vfs_copy_file_range do_filp_open do_dentry_open security_inode_create vfs_create vfs_rename \
    ima_file_free locks_remove_file security_sb_free security_sb_umount security_sb_kern_mount \
    security_sb_alloc generic_shutdown_super __destroy_inode; do echo $f >> $T/set_ftrace_filter 2>/dev/null; done
echo function > $T/current_tracer
tracer_off_ns=$(./syscall_loop run sh -c "echo nop > $T/current_tracer" | sed -n 's/^ns //p')
echo > $T/set_ftrace_filter
mode=$(vm_mode)
line() { # label base hooked after [fanotify]
    awk -v l="$1" -v b="$2" -v h="$3" -v a="$4" -v f="$5" -v m="$mode" 'BEGIN {
        printf "gazo-bench: %s ns/op: not loaded %.0f, hooks %.0f, after unload %.0f; hooks/not loaded %.3f", l, b, h, a, h / b
        if (f != "") printf "; fanotify FAN_OPEN %.0f, fanotify/not loaded %.3f", f, f / b
        printf ", mode %s\n", m }'
}
line "open+close tmpfs" "$base_ot" "$hook_ot" "$after_ot" "$fan_ot"
line "open+close ext4" "$base_oe" "$hook_oe" "$after_oe" "$fan_oe"
line "4 KiB write to a pipe (no context)" "$base_wp" "$hook_wp" "$after_wp"
line "4 KiB write to a filtered tmpfs file" "$base_wf" "$hook_wf" "$after_wf"
awk -v u="$unload_ns" -v t="$tracer_off_ns" -v n="$hooked" -v m="$mode" 'BEGIN {
    printf "gazo-bench: rmmod with %d VFS hooks %.0f ms; the function tracer switching them off %.0f ms; ratio %.2f (no load), mode %s\n", n, u / 1e6, t / 1e6, u / t, m }'
