#!/bin/sh
# Module tests inside the VM: start and stop banners, the parameter, repeated
# load/unload, and the failure paths of the load through the test artefact's
# fault points. Layout: /payload/product/gazo.ko, /payload/faults/gazo.ko.
. /payload/lib.sh
cd /payload || exit 1

VERSION='compver: 3.0.9.67 x86-64 (Dec 15 2025 17:32:24)'
BANNER_LOAD="[gazo] Base module <$VERSION> is loaded"
BANNER_UNLOAD="[gazo] Unloading base module <$VERSION>"

# The loader needs the running kernel's symbol-lookup offset in each image.
prepare_images

# expect_in_order NAME LINE...: the lines appear since the mark, in this order.
expect_in_order() {
    _name=$1; shift
    dmesg_since_mark > /tmp/log.$$
    _rest=/tmp/log.$$
    for _line in "$@"; do
        _at=$(grep -nF -- "$_line" "$_rest" | head -n1 | cut -d: -f1)
        if [ -z "$_at" ]; then
            t_fail "$_name" "missing or out of order: $_line"
            rm -f /tmp/log.$$ /tmp/rest.$$
            return 1
        fi
        tail -n +"$((_at + 1))" "$_rest" > /tmp/rest.$$ && mv /tmp/rest.$$ /tmp/log.$$
    done
    rm -f /tmp/log.$$
    t_pass "$_name"
}

# --- start and stop --------------------------------------------------------
dmesg_mark
expect_rc load_product 0 "$(load product/gazo.ko)"
expect_in_order load_banners "$BANNER_LOAD" "I: [gazo] Begin loading..." \
    "I: [gazo] Param <enable_fs_contexts>: 0" "I: [gazo] Loaded"
t_check param_reads_N sh -c '[ "$(cat /sys/module/gazo/parameters/enable_fs_contexts)" = N ]'
t_check param_root_only sh -c '[ "$(stat -c %a /sys/module/gazo/parameters/enable_fs_contexts)" = 400 ]'
t_check param_two_bytes sh -c '[ "$(wc -c < /sys/module/gazo/parameters/enable_fs_contexts)" = 2 ]'
dmesg_mark
t_check unload_product rmmod gazo
expect_in_order unload_banners "I: [gazo] Begin unloading..." "I: [gazo] Unloaded" "$BANNER_UNLOAD"

# --- the parameter ---------------------------------------------------------
for case in "enable_fs_contexts=y Y 1" "enable_fs_contexts=Y Y 1" "enable_fs_contexts=yes Y 1" \
            "enable_fs_contexts=1 Y 1" "enable_fs_contexts Y 1" "enable_fs_contexts=n N 0" \
            "enable_fs_contexts=N N 0" "enable_fs_contexts=0 N 0" "enable_fs_contexts=no N 0"; do
    set -- $case
    dmesg_mark
    rc=$(load product/gazo.ko "$1")
    if [ "$rc" = 0 ] && [ "$(cat /sys/module/gazo/parameters/enable_fs_contexts)" = "$2" ] &&
        dmesg_since_mark | grep -qF "Param <enable_fs_contexts>: $3"; then
        t_pass "param_$1"
    else
        t_fail "param_$1" "rc=$rc value=$(cat /sys/module/gazo/parameters/enable_fs_contexts 2>&1)"
    fi
    rmmod gazo 2>/dev/null
done
for value in o off "" 2; do
    rc=$(load product/gazo.ko "enable_fs_contexts=$value")
    expect_rc "param_refused_'$value'" -22 "$rc"
    [ "$rc" = 0 ] && rmmod gazo
done

# --- repeated load and unload ----------------------------------------------
dmesg_mark
i=0 ok=0
while [ $i -lt 50 ]; do
    [ "$(load product/gazo.ko)" = 0 ] && rmmod gazo && ok=$((ok + 1))
    i=$((i + 1))
done
expect_rc load_unload_50_cycles 50 "$ok"
expect_absent cycles_no_bug "BUG in GAZO"

# --- failure paths (test artefact, fault=N) --------------------------------
fault() { # NUMBER -> load result
    load faults/gazo.ko "fault=$1"
}
UNLOAD_SEQUENCE="I: [gazo] Begin unloading...|I: [gazo] Unloaded|$BANNER_UNLOAD"

dmesg_mark
expect_rc fault_missing_import -511 "$(fault 1)"
expect_dmesg fault_missing_import_message 'Import "gazo_test_missing_import" not found (error code -511)'
expect_absent fault_missing_import_no_banner "Base module <"
expect_absent fault_missing_import_no_unload "Begin unloading"

check_fault() { # NAME NUMBER WANT-RC MESSAGE
    dmesg_mark
    expect_rc "$1" "$3" "$(fault "$2")"
    expect_in_order "$1_sequence" "$BANNER_LOAD" "Begin loading..." "$4" \
        "I: [gazo] Begin unloading..." "I: [gazo] Unloaded" "$BANNER_UNLOAD"
    expect_absent "$1_not_loaded" "I: [gazo] Loaded"
}
check_fault fault_gazo_exception 2 -4061 'GAZO exception during "ModuleEnter": injected load failure (error code -4061)'
check_fault fault_bad_alloc 3 -12 'Memory allocation failed during "ModuleEnter": std::bad_alloc'
check_fault fault_std_exception 4 -507 'Unknown exception during "ModuleEnter": injected logic error'
check_fault fault_user_copy 6 -508 'GAZO exception during "ModuleEnter": memcpy copy to/from user failed (error code -508)'
check_fault fault_init_func_error 7 -509 'Init function failed: injected init failure (error code -509)'
check_fault fault_late_missing_import 8 -511 'Import "gazo_test_missing_late_import" not found (error code -511)'

dmesg_mark
expect_rc fault_atexit_overflow_loads 0 "$(fault 5)"
expect_dmesg fault_atexit_overflow_refused "next registration returned -1"
rmmod gazo
expect_dmesg fault_atexit_reverse_order "reverse order ok"
expect_absent fault_atexit_overflow_never_runs "overflowing at-exit handler ran"

dmesg_mark
expect_rc throw_stress_loads 0 "$(fault 9)"
expect_dmesg throw_stress_clean "throw stress: 8 threads x 2000 rounds, 0 failures"
rmmod gazo

dmesg_mark
expect_rc fault_none_loads 0 "$(fault 0)"
rmmod gazo
expect_absent faults_no_bug "BUG in GAZO"
