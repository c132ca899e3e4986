#!/bin/sh
# The VFS hooks on real file systems with gazo.enable_fs_contexts=1: a tmpfs
# present before the load (attached by the walk over existing superblocks)
# and an ext4 on a loop device mounted after it (attached by the mount hook).
# For each file system a table of operations, each with the result the
# program must see and the test driver's calls in order with their
# callback-data fields; denies leave the file as it was. Then mounts and
# unmounts, and an unload with a file still open.
. /payload/lib.sh
cd /payload || exit 1
prepare_images faults/gazo.ko
modprobe loop && modprobe crc32c_generic && modprobe ext4 || t_fail vfshooks_modules "loop or ext4 missing"

mkdir -p /mnt/t /mnt/e /mnt/b
mount -t tmpfs gzt_tmpfs /mnt/t

# setup_files DIR: the files the table expects, made before they are filtered
# or under another name (a rename is not filtered yet).
setup_files() {
    for f in gzt_e1 gzt_w1 gzt_w2 gzt_w3 gzt_w4; do printf 12345678 > "$1/setup_$f"; mv "$1/setup_$f" "$1/$f"; done
    for f in gzt_denycreate_e gzt_denypost_e gzt_denywrite_1 gzt_denywrite_2 gzt_denywrite_3 gzt_denywrite_4; do
        printf keepkeep > "$1/setup_$f"; mv "$1/setup_$f" "$1/$f"
    done
    for f in gzt_calls1 gzt_attr1 gzt_r1 gzt_r2 gzt_r4 gzt_r5 gzt_x1 gzt_x2 gzt_denyrename_1; do printf renamed! > "$1/setup_$f"; mv "$1/setup_$f" "$1/$f"; done
    mkdir -p "$1/sub" "$1/gzt_dir"
    mkfifo "$1/gzt_fifo"
    printf srcdata! > "$1/src_plain"
}
setup_files /mnt/t

ktest_load vfshooks vfshooks enable_fs_contexts=1
ktest_collect vfshooks
t_check all_hooks_installed sh -c "[ \$(grep -cE '^(notify_change|vfs_write|vfs_writev|do_splice_direct|vfs_clone_file_range|vfs_copy_file_range|do_filp_open|do_dentry_open|security_inode_create|vfs_create|vfs_rename|ima_file_free|locks_remove_file|security_sb_free|security_sb_umount|security_sb_kern_mount|security_sb_alloc|generic_shutdown_super|__destroy_inode|do_file_open_root) ' /sys/kernel/tracing/enabled_functions) = 19 ]"
expect_dmesg instance_setup_existing_tmpfs "gzt-driver: InstanceSetup tmpfs device 7"

mount -o loop /payload/ext4.img /mnt/e || t_fail ext4_mount "mount failed"
loopdev=$(awk '$2 == "/mnt/e" { print $1 }' /proc/mounts)
loopid=${loopdev#/dev/}
expect_dmesg instance_setup_new_ext4 "gzt-driver: InstanceSetup $loopid device 7"
setup_files /mnt/e

# Lines shared by the cases.
cleanup() { printf 'PreCleanup %s|PostCleanup %s token 1' "$1" "$1"; }
opened() {  # NAME ACCESS OPTIONS INFORMATION [OPFLAGS]
    printf 'PreCreate %s access %s options %s opflags %s flags 0x1 thread 1 volume 1|' "$1" "$2" "$3" "${5:-0x0}"
    printf 'PostCreate %s status 0x0 information %s flags 0x80001 postflags 0x0 token 1' "$1" "$4"
}
created() { opened "$1" 0x2 0x3000020 2; }
prewrite() { printf 'PreWrite %s length %s offset 0 flags 0x9' "$1" "$2"; }
postwrite() { printf 'PostWrite %s status 0x0 information 8 token 1' "$1"; }

# check_case NAME WANT_RC WANT_CALLS CMD...: runs CMD (a vfsops call) and
# compares its result and the driver's calls ('|' between lines).
check_case() {
    _cn=$1 _want_rc=$2 _want=$3; shift 3
    dmesg_mark
    _got_rc=$("$@")
    _got=$(dmesg_since_mark | sed -n 's/.*gzt-driver: //p' | grep -v '^Instance' | tr '\n' '|' | sed 's/|$//')
    if [ "$_got_rc" != "rc=$_want_rc" ]; then
        t_fail "$_cn" "got $_got_rc, expected rc=$_want_rc"
    elif [ "$_got" != "$_want" ]; then
        t_fail "$_cn" "calls: <$_got> expected <$_want>"
    else
        t_pass "$_cn"
    fi
}

content_is() { [ "$(cat "$1")" = "$2" ]; }

run_table() {
    fs=$1 d=$2
    o=/payload/vfsops
    # Opens of an existing file: access, options (disposition << 24 | options)
    # and the operation flags from the open flags; Information 1 opened,
    # 3 overwritten.
    check_case $fs.open_rdonly 0 "$(opened gzt_e1 0x1 0x1000020 1)|$(cleanup gzt_e1)" $o open $d/gzt_e1 0
    check_case $fs.open_rdwr_append 0 "$(opened gzt_e1 0x7 0x1000020 1)|$(cleanup gzt_e1)" $o open $d/gzt_e1 402
    check_case $fs.open_nonblock 0 "$(opened gzt_e1 0x1 0x1000000 1)|$(cleanup gzt_e1)" $o open $d/gzt_e1 800
    check_case $fs.open_nofollow 0 "$(opened gzt_e1 0x1 0x1000020 1 0x8)|$(cleanup gzt_e1)" $o open $d/gzt_e1 20000
    check_case $fs.open_dsync 0 "$(opened gzt_e1 0x2 0x1000028 1)|$(cleanup gzt_e1)" $o open $d/gzt_e1 1001
    check_case $fs.open_creat_existing 0 "$(opened gzt_e1 0x3 0x3000020 1)|$(cleanup gzt_e1)" $o open $d/gzt_e1 42
    check_case $fs.open_wronly_trunc 0 "$(opened gzt_e1 0x2 0x4000020 3)|$(cleanup gzt_e1)" $o open $d/gzt_e1 201
    check_case $fs.open_creat_trunc_existing 0 "$(opened gzt_e1 0x2 0x5000020 3)|$(cleanup gzt_e1)" \
        $o open $d/gzt_e1 241
    # O_EXCL on an existing file fails before the open: the driver sees nothing.
    check_case $fs.open_excl_existing -17 "" $o open $d/gzt_e1 c1
    check_case $fs.open_missing -2 "" $o open $d/gzt_missing 0
    # Creates: the pre-create runs before the inode exists, on the new
    # dentry; the post-create reports it created.
    check_case $fs.create 0 "$(created gzt_n1)|$(cleanup gzt_n1)" $o open $d/gzt_n1 41
    check_case $fs.create_excl 0 "$(created gzt_n2)|$(cleanup gzt_n2)" $o open $d/gzt_n2 c1
    check_case $fs.create_rdwr_trunc 0 "$(created gzt_n3)|$(cleanup gzt_n3)" $o open $d/gzt_n3 242
    t_check $fs.created_files_exist test -f $d/gzt_n1 -a -f $d/gzt_n2 -a -f $d/gzt_n3
    # Denies.
    check_case $fs.deny_create -13 \
        "PreCreate gzt_denycreate_n access 0x2 options 0x3000020 opflags 0x0 flags 0x1 thread 1 volume 1" \
        $o open $d/gzt_denycreate_n 41
    t_check $fs.denied_create_left_no_file test ! -e $d/gzt_denycreate_n
    check_case $fs.deny_open -13 \
        "PreCreate gzt_denycreate_e access 0x2 options 0x4000020 opflags 0x0 flags 0x1 thread 1 volume 1" \
        $o open $d/gzt_denycreate_e 201
    # (A denied file cannot be read back: its size shows no truncation.)
    t_check $fs.denied_open_left_file test "$(stat -c %s $d/gzt_denycreate_e)" = 8
    check_case $fs.deny_after_open -13 "$(opened gzt_denypost_e 0x1 0x1000020 1)|$(cleanup gzt_denypost_e)" \
        $o open $d/gzt_denypost_e 0
    # The write family: one pre and one post write around the kernel's.
    check_case $fs.write 8 "$(opened gzt_w1 0x2 0x1000020 1)|$(prewrite gzt_w1 8)|$(postwrite gzt_w1)|$(cleanup gzt_w1)" \
        $o write $d/gzt_w1 write
    check_case $fs.writev 8 "$(opened gzt_w2 0x2 0x1000020 1)|$(prewrite gzt_w2 16)|$(postwrite gzt_w2)|$(cleanup gzt_w2)" \
        $o write $d/gzt_w2 writev
    check_case $fs.sendfile 8 \
        "$(opened gzt_w3 0x2 0x1000020 1)|$(prewrite gzt_w3 8)|$(postwrite gzt_w3)|$(cleanup gzt_w3)" \
        $o write $d/gzt_w3 sendfile $d/src_plain
    check_case $fs.copy_file_range 8 \
        "$(opened gzt_w4 0x2 0x1000020 1)|$(prewrite gzt_w4 8)|$(postwrite gzt_w4)|$(cleanup gzt_w4)" \
        $o write $d/gzt_w4 copy $d/src_plain
    t_check $fs.written_bytes_landed sh -c "content_ok() { [ \"\$(cat \$1)\" = \$2 ]; };
        content_ok $d/gzt_w1 abcdefgh && content_ok $d/gzt_w2 abcdefgh &&
        content_ok $d/gzt_w3 srcdata! && content_ok $d/gzt_w4 srcdata!"
    n=1
    for mode in write writev sendfile copy; do
        len=8; [ $mode = writev ] && len=16
        f=gzt_denywrite_$n
        check_case $fs.deny_$mode -13 "$(opened $f 0x2 0x1000020 1)|$(prewrite $f $len)|$(cleanup $f)" \
            $o write $d/$f $mode $d/src_plain
        t_check $fs.denied_${mode}_left_bytes content_is $d/$f keepkeep
        n=$((n + 1))
    done
}

# renamed OLD NEWPATH NEWNAME FLAGS RELATIVE: the pre-rename of OLD with the
# target's full path and the length of its part below the mount (without the
# leading slash), then the post-rename of the file (now NEWNAME).
prerename() {
    printf 'PreSetInformation %s class 10 length %s flags %s target %s relative %s kind 2 inode source' \
        "$1" $((${#2} + 20)) "$4" "$2" "$5"
}
renamed() {
    printf '%s|PostSetInformation %s status 0x0 token 1|%s' "$(prerename "$1" "$2" "$3" "$4" "$5")" "$3" "$(cleanup "$3")"
}

rename_table() {
    fs=$1 d=$2 other=$3
    o=/payload/vfsops
    check_case $fs.rename 0 "$(renamed gzt_r1 $d/gzt_r1b gzt_r1b 0x1 7)" $o rename $d/gzt_r1 $d/gzt_r1b 0
    check_case $fs.rename_noreplace 0 "$(renamed gzt_r2 $d/gzt_r2b gzt_r2b 0x0 7)" $o rename $d/gzt_r2 $d/gzt_r2b 1
    check_case $fs.rename_exchange 0 "$(renamed gzt_x1 $d/gzt_x2 gzt_x2 0x80000000 6)" $o rename $d/gzt_x1 $d/gzt_x2 2
    check_case $fs.rename_across_directories 0 "$(renamed gzt_r4 $d/sub/gzt_r4 gzt_r4 0x1 10)" \
        $o rename $d/gzt_r4 $d/sub/gzt_r4 0
    # The kernel refuses (a file over a directory): the post call has the status of EISDIR.
    check_case $fs.rename_refused_by_kernel -21 \
        "$(prerename gzt_r5 $d/gzt_dir gzt_r5 0x1 7)|PostSetInformation gzt_r5 status 0xc00000ba token 1|$(cleanup gzt_r5)" \
        $o rename $d/gzt_r5 $d/gzt_dir 0
    check_case $fs.rename_denied -13 "$(prerename gzt_denyrename_1 $d/gzt_denyrename_1b x 0x1 17)|$(cleanup gzt_denyrename_1)" \
        $o rename $d/gzt_denyrename_1 $d/gzt_denyrename_1b 0
    t_check $fs.denied_rename_left_names test -e $d/gzt_denyrename_1 -a ! -e $d/gzt_denyrename_1b
    # Not regular files: passed through before anything is opened (a FIFO's
    # open would block under the rename locks).
    check_case $fs.rename_fifo 0 "" $o rename $d/gzt_fifo $d/gzt_fifo2 0
    # Across superblocks the kernel refuses before renaming.
    check_case $fs.rename_across_file_systems -18 "" $o rename $d/gzt_r1b $other/gzt_r1c 0
}

# The filter-manager calls from inside the test driver's post-create: the
# volume name (a buffer one byte short, then one that fits), the file's full
# name, the requestor (the opening process) and the directory test.
calls_case() {
    fs=$1 d=$2 id=$3
    dmesg_mark
    out=$(/payload/vfsops pid-open $d/gzt_calls1 0)
    pid=${out#pid=}; pid=${pid%% *}
    need=$((${#id} + 1))
    want="Calls gzt_calls1 volume 0xc0000023/0x0 needed $need <$id> max $need name 0x0 <$d/gzt_calls1> volume-same 1 requestor $pid directory 0x0/0"
    got=$(dmesg_since_mark | sed -n 's/.*gzt-driver: \(Calls .*\)/\1/p')
    if [ "$out" = "pid=$pid rc=0" ] && [ "$got" = "$want" ]; then t_pass $fs.filter_manager_calls
    else t_fail $fs.filter_manager_calls "got <$out> <$got> expected <$want>"; fi
    ino=$(stat -c %i $d/gzt_calls1) mtime=$(stat -c %Y $d/gzt_calls1)
    want="Info gzt_calls1 basic 0x0 attributes 0x80 mtime $mtime standard 0x0 size 8 links 1 internal 0x0 number $ino small 0xc0000023 returned 40 unknown 0xc0000003 completion 1 size 72 id $ino end 8 links 1 attributes 0x80"
    got=$(dmesg_since_mark | sed -n 's/.*gzt-driver: \(Info .*\)/\1/p')
    if [ "$got" = "$want" ]; then t_pass $fs.file_information_calls
    else t_fail $fs.file_information_calls "got <$got> expected <$want>"; fi
}

# Attribute changes: each successful one marks the file's stream context
# modified (the test driver attached one when gzt_attr1 was opened).
attr_table() {
    fs=$1 d=$2
    o=/payload/vfsops
    check_case $fs.attach_stream_context 0 "$(opened gzt_attr1 0x1 0x1000020 1)|$(cleanup gzt_attr1)" \
        $o open $d/gzt_attr1 0
    for kind in chmod chown truncate utimes; do
        check_case $fs.attr_$kind 0 "StreamModified gzt_attr1 flags 0" $o attr $d/gzt_attr1 $kind
    done
    # Without a stream context nothing is reported.
    check_case $fs.attr_without_stream_context 0 "" $o attr $d/gzt_e1 chmod
    check_case $fs.attr_missing_file -2 "" $o attr $d/gzt_missing chmod
}

run_table tmpfs /mnt/t
run_table ext4 /mnt/e
attr_table tmpfs /mnt/t
attr_table ext4 /mnt/e
calls_case tmpfs /mnt/t tmpfs
calls_case ext4 /mnt/e $loopid
rename_table tmpfs /mnt/t /mnt/e
rename_table ext4 /mnt/e /mnt/t

# overlayfs with its upper layer on tmpfs: a create on the overlay runs a
# nested create of the upper file in the same thread; each is finished with
# its own callback context (matched by thread and dentry).
modprobe overlay || t_fail overlay_module "overlay missing"
mkdir -p /mnt/o /mnt/t/lower /mnt/t/upper /mnt/t/work
mount -t overlay overlay -o lowerdir=/mnt/t/lower,upperdir=/mnt/t/upper,workdir=/mnt/t/work /mnt/o ||
    t_fail overlay_mount "mount failed"
dmesg_mark
t_check overlay.create sh -c '[ "$(/payload/vfsops open /mnt/o/gzt_o1 41)" = rc=0 ]'
calls=$(dmesg_since_mark | sed -n 's/.*gzt-driver: //p' | grep -v '^Instance')
printf '%s\n' "$calls" | sed 's/^/    overlay create: /'
t_check overlay.create_pre_first sh -c "printf '%s\n' \"\$1\" | head -n 1 | grep -q '^PreCreate gzt_o1 access 0x2 options 0x3000020'" \
    _ "$calls"
t_check overlay.create_outer_post_reports_created sh -c "printf '%s\n' \"\$1\" | grep -q '^PostCreate gzt_o1 status 0x0 information 2 flags 0x80001 '" \
    _ "$calls"
t_check overlay.create_inner_post_by_vfs_create sh -c "printf '%s\n' \"\$1\" | grep -q '^PostCreate gzt_o1 status 0x0 information 2 flags 0x90001 '" \
    _ "$calls"
t_check overlay.created_in_upper test -f /mnt/t/upper/gzt_o1
dmesg_mark
t_check overlay.write_lands sh -c '[ "$(/payload/vfsops write /mnt/o/gzt_o1 write)" = rc=8 ] && [ "$(cat /mnt/t/upper/gzt_o1)" = abcdefgh ]'
t_check overlay.write_seen sh -c "dmesg | grep -q 'PostWrite gzt_o1 status 0x0 information 8 token 1'"
t_check overlay.deny_create sh -c '[ "$(/payload/vfsops open /mnt/o/gzt_denycreate_o 41)" = rc=-13 ]'
t_check overlay.denied_create_left_no_file test ! -e /mnt/o/gzt_denycreate_o -a ! -e /mnt/t/upper/gzt_denycreate_o
t_check overlay.umount umount /mnt/o

# Mounts: a bind mount makes no new superblock; an unmount that fails with
# EBUSY reports no dismount; the real unmount does.
dmesg_mark
t_check bind_mount sh -c "mount --bind /mnt/e /mnt/b && umount /mnt/b"
expect_absent bind_mount_no_instance_change "Instance"
sleep 1000 < /mnt/e/gzt_e1 &
holder=$!
wait_until 50 sh -c "ls -l /proc/$holder/fd/0 2>/dev/null | grep -q gzt_e1"
dmesg_mark
if umount /mnt/e 2>/dev/null; then t_fail umount_busy "unmount with an open file succeeded"; else t_pass umount_busy; fi
expect_absent busy_unmount_reports_no_teardown "InstanceTeardown $loopid"
kill $holder; wait $holder 2>/dev/null
dmesg_mark
t_check umount_ext4 umount /mnt/e
expect_dmesg unmount_reports_teardown "gzt-driver: InstanceTeardown $loopid reason 8"

# New tmpfs mounts get their context; the unload runs with one of their
# files still open.
mount -t tmpfs gzt_tmpfs2 /mnt/b
expect_dmesg instance_setup_new_tmpfs "gzt-driver: InstanceSetup tmpfs device 7"
check_case new_tmpfs.create 0 "$(created gzt_n1)|$(cleanup gzt_n1)" /payload/vfsops open /mnt/b/gzt_n1 41
sleep 1000 < /mnt/t/gzt_e1 &
holder=$!
wait_until 50 sh -c "ls -l /proc/$holder/fd/0 2>/dev/null | grep -q gzt_e1"
dmesg_mark
# An unload while a pre-create waits (as for a verdict) waits for it: the
# create completes, then the unload.
/payload/vfsops open /mnt/t/gzt_block_1 41 > /tmp/block.out &
blocked=$!
wait_until 100 sh -c "dmesg | grep -q 'PreCreate gzt_block_1 access'"
ktest_unload vfshooks vfshooks
wait $blocked
t_check unload_waited_for_blocked_create sh -c '[ "$(cat /tmp/block.out)" = rc=0 ] && [ -f /mnt/t/gzt_block_1 ] &&
    dmesg | grep -q "PreCreate gzt_block_1 waited -62"'
kill $holder; wait $holder 2>/dev/null
t_check ftrace_clean_after_unload ftrace_clean
umount /mnt/b; umount /mnt/t

# With the parameter off nothing is installed and the emulation still starts.
ktest_load vfshooks_off vfshooks
expect_dmesg off_skips_hooks "fltmgr hook: Skip installing FS hooks..."
ktest_collect vfshooks
t_check off_nothing_hooked sh -c "[ -r /sys/kernel/tracing/enabled_functions ] &&
    ! grep -E 'vfs_|do_filp_open|do_file_open_root|do_dentry_open|security_|__destroy_inode|locks_remove_file|ima_file_free|generic_shutdown_super|notify_change' /sys/kernel/tracing/enabled_functions"
# ... while with the parameter on every one of them was hooked.
dmesg_mark
ktest_unload vfshooks_off vfshooks
expect_dmesg off_skips_removal "fltmgr ctx: Skip deinstalling hooks..."

# A start that fails at each of its steps (the test artefact's fault points:
# the inode-side caches, a context hook, the inode hook after the existing
# superblocks got their contexts, a file hook, the release hook) fails the
# load with its code; the unload sequence that follows removes every hook it
# installed and frees the contexts after them: nothing stays in ftrace, no
# block, cache or push lock is left (the leak check's lines), and the debug
# kernel reports nothing.
mount -t tmpfs gzt_tmpfs3 /mnt/t
leaks() { dmesg_since_mark | grep -E "PushLock count|kalloc chunks count|kmem_cache count"; }
for case in 19:-500:caches 20:-511:context_hook 21:-511:inode_hook 22:-511:file_hook 23:-511:release_hook; do
    fault=${case%%:*} rest=${case#*:}
    code=${rest%%:*} step=${rest#*:}
    dmesg_mark
    expect_rc "start_fails_${step}_load_fails" "$code" \
        "$(load /payload/faults/gazo.ko selftest=fltmgrstart enable_fs_contexts=1 fault=$fault)"
    expect_dmesg "start_fails_${step}_stop_clean" "gazo-ktest: PASS fltmgrstart.stopped_clean"
    expect_dmesg "start_fails_${step}_unloaded" "[gazo] Unloading base module"
    [ "$fault" != 22 ] || expect_dmesg start_fails_missing_rename_named 'Import "vfs_rename" not found (error code -511)'
    if out=$(leaks); then t_fail "start_fails_${step}_nothing_left" "$out"; else t_pass "start_fails_${step}_nothing_left"; fi
    t_check "start_fails_${step}_no_hooks" ftrace_clean
    if grep -q "^gazo " /proc/modules; then t_fail "start_fails_${step}_not_loaded" "gazo is loaded"; rmmod gazo; else t_pass "start_fails_${step}_not_loaded"; fi
    # The file system the start attached is used after the failed start.
    t_check "start_fails_${step}_fs_usable" sh -c "printf x > /mnt/t/gzt_after_$fault && rm /mnt/t/gzt_after_$fault"
done
umount /mnt/t

# A set-uid core dump (fs.suid_dumpable=2, an absolute core pattern) opens its
# core file through file_open_root, which do_filp_open never sees. A dump that
# passes shows the driver the create pair and the cleanup of its last close. A
# dump whose create fails between security_inode_create and do_dentry_open (a
# tmpfs without a free inode) has do_file_open_root's return give the driver
# its post-create with the failure, and the unload after the dumping thread
# has exited completes: the context's early reference would hold it forever.
mkdir -p /mnt/f
mount -t tmpfs gzt_tmpfs5 /mnt/t
mount -t tmpfs -o nr_inodes=1 gzt_tmpfs6 /mnt/f  # the root takes the one inode
echo 2 > /proc/sys/fs/suid_dumpable
ktest_load coredump vfshooks enable_fs_contexts=1
echo /mnt/t/gzt_core_ok > /proc/sys/kernel/core_pattern
check_case coredump.passes core "$(created gzt_core_ok)|$(cleanup gzt_core_ok)" /payload/vfsops suid-dump 65534
t_check coredump.core_written test -s /mnt/t/gzt_core_ok
echo /mnt/f/gzt_core_nospace > /proc/sys/kernel/core_pattern
check_case coredump.create_fails "signal 11" \
    "PreCreate gzt_core_nospace access 0x2 options 0x3000020 opflags 0x0 flags 0x1 thread 1 volume 1|PostCreate gzt_core_nospace status 0xc000007f information 0 flags 0x80001 postflags 0x0 token 1" \
    /payload/vfsops suid-dump 65534
expect_dmesg coredump.reaped_at_return "DoFileOpenRoot::Hook(): do_file_open_root() failed -28"
dmesg_mark
rmmod gazo &
unloader=$!
if wait_until 600 sh -c '! grep -q "^gazo " /proc/modules'; then
    wait $unloader
    t_pass coredump.unload_completes
    ktest_collect vfshooks
    expect_dmesg coredump.counted "gOrphanedCallbackContexts 1 gAlreadySetInodes"
    if out=$(leaks); then t_fail coredump.nothing_left "$out"; else t_pass coredump.nothing_left; fi
    t_check coredump.ftrace_clean ftrace_clean
else
    t_fail coredump.unload_completes "rmmod still waits after 60 s"
fi
umount /mnt/f; umount /mnt/t

# An open that misses its create's context, as one retried after ESTALE does
# (a fault point of the test artefact): do_filp_open's successful return
# collects the context with its post-create (the stale-handle error, which has
# no status of its own), the open succeeds, and the unload, which waits for
# the early reference such a context holds, completes clean.
mount -t tmpfs gzt_tmpfs4 /mnt/t
: > /mnt/t/writer_file  # the writer below opens it, creating nothing
ktest_load orphan vfshooks enable_fs_contexts=1 fault=24
dmesg_mark
t_check orphan.create_succeeds sh -c '[ "$(/payload/vfsops open /mnt/t/gzt_orphan_1 41)" = rc=0 ] && [ -f /mnt/t/gzt_orphan_1 ]'
expect_dmesg orphan.reaped_with_post_create "gzt-driver: PostCreate gzt_orphan_1 status 0xc00000e5"
# The same through file_open_root (a set-uid core dump): its return collects it.
echo /mnt/t/gzt_core_missed > /proc/sys/kernel/core_pattern
t_check orphan.core_dump_passes sh -c '[ "$(/payload/vfsops suid-dump 65534)" = rc=core ] && [ -s /mnt/t/gzt_core_missed ]'
expect_dmesg orphan.core_dump_reaped_with_post_create "gzt-driver: PostCreate gzt_core_missed status 0xc00000e5"
# A writer keeps writing into a filtered file across the unload: the write
# hooks' pre-filter runs in ftrace, outside the emulation's rundowns, while
# the stop frees the superblock contexts (the debug kernel reports any read
# of a freed one).
sh -c 'exec 3>/mnt/t/writer_file; while printf x >&3; do :; done' &
writer=$!
wait_until 50 sh -c '[ -s /mnt/t/writer_file ]'
dmesg_mark
ktest_unload orphan vfshooks
kill $writer; wait $writer 2>/dev/null
expect_dmesg orphan.counted "gOrphanedCallbackContexts 2 gAlreadySetInodes"
if out=$(leaks); then t_fail orphan.nothing_left "$out"; else t_pass orphan.nothing_left; fi
t_check orphan.ftrace_clean ftrace_clean
umount /mnt/t
echo 0 > /proc/sys/fs/suid_dumpable
echo core > /proc/sys/kernel/core_pattern
