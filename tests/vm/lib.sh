# shellcheck shell=sh
# Helpers for VM test payloads; POSIX sh (busybox ash). Source it from
# run.sh, e.g.  . "$(dirname "$0")/lib.sh"
#
# Results are printed as single lines that run-vm.sh collects from the
# console:  GAZO-TEST: PASS <name>   /   GAZO-TEST: FAIL <name> <reason>
# Names must not contain whitespace (it is replaced by '_').

# One printf per result line keeps it in a single write, so kernel messages
# on the same console are less likely to split it.
_t_name() { printf '%s' "$1" | tr -s ' \t\n' '___'; }
_t_oneline() { printf '%s' "$*" | tr '\n\r\t' '   '; }

# Every result is also recorded here; the VM's init reports the totals with
# its final marker so the host notices a result line mangled on the console.
GAZO_RESULTS=/run/gazo-test-results

# The result line goes out through a process of its own: ash's signal
# handlers do not restart system calls, so a child of the payload's shell that
# exits while the shell's write to the console waits (for the tty's write lock
# or room, behind a busy console) ends that write with nothing written, and the
# line is lost. The process that prints has no children.
_t_emit() { /bin/busybox printf '%s\n' "$*"; }

# t_pass NAME
t_pass() {
    _n=$(_t_name "$1")
    echo "PASS $_n" >> "$GAZO_RESULTS"
    _t_emit "GAZO-TEST: PASS $_n"
}

# t_fail NAME REASON...
t_fail() {
    _n=$(_t_name "$1"); shift
    _r=$(_t_oneline "$*")
    echo "FAIL $_n" >> "$GAZO_RESULTS"
    _t_emit "GAZO-TEST: FAIL $_n ${_r:-failed}"
}

# t_check NAME CMD [ARGS...]: pass if CMD succeeds. Its output is shown
# (indented) only on failure, to keep the console readable.
t_check() {
    _n=$1; shift
    _out=$("$@" 2>&1)
    _rc=$?
    if [ $_rc -eq 0 ]; then
        t_pass "$_n"
    else
        [ -n "$_out" ] && printf '%s\n' "$_out" | sed 's/^/    | /'
        t_fail "$_n" "exit $_rc: $*"
    fi
    return $_rc
}

# vm_mode: the mode the VM runs in as one word, e.g. tcg-multi-4cpu or
# icount-single-2cpu
# (tests/vm/run-vm.sh); benchmarks print it with every result.
vm_mode() { cat /etc/gazo-vm-mode 2>/dev/null || echo unknown; }

# expect_rc NAME WANT GOT: pass if GOT is WANT (e.g. a load's return code).
expect_rc() {
    if [ "$2" = "$3" ]; then t_pass "$1"; else t_fail "$1" "got $3, expected $2"; fi
}

# load KO [PARAMS...]: loads a module image and prints the code its init
# returned (0, or the negative error), nothing when the loader itself failed.
load() { /payload/modload "$@" | sed -n 's/^rc=//p'; }

# prepare_images [KO...]: writes the running kernel's symbol-lookup offset
# into each image (paths in /payload; default: the product and the test
# artefact) before loading; result prepare_KO on failure only.
prepare_images() {
    [ $# -gt 0 ] || set -- product/gazo.ko faults/gazo.ko
    for _ko in "$@"; do
        (cd /payload && ./gazo-prepare "$_ko" >/dev/null) || t_fail "prepare_$_ko" "gazo-prepare failed"
    done
}

# dmesg_mark: remember where the kernel log ends now, so later checks only
# see messages logged after this point. The mark is the last timestamp plus
# how many lines carry it, not a plain line count: the 128 KiB ring buffer
# wraps, and a line count would then silently point at the wrong place.
_dmesg_mark_ts=-1
_dmesg_mark_n=0
dmesg_mark() {
    _m=$(dmesg | awk '
        match($0, /^\[ *[0-9]+\.[0-9]+\]/) {
            t = substr($0, 2, RLENGTH - 2) + 0
            if (have && t == ts) n++; else { ts = t; n = 1; have = 1 }
        }
        END { if (have) printf "%.6f %d\n", ts, n; else print "-1 0" }')
    _dmesg_mark_ts=${_m% *}
    _dmesg_mark_n=${_m#* }
}

# dmesg_since_mark: print the kernel messages logged after the last mark
# (everything if there is no mark yet).
dmesg_since_mark() {
    dmesg | awk -v mts="$_dmesg_mark_ts" -v mn="$_dmesg_mark_n" '
        BEGIN { mts += 0; out = (mts < 0) }
        match($0, /^\[ *[0-9]+\.[0-9]+\]/) {
            t = substr($0, 2, RLENGTH - 2) + 0
            if (t > mts) out = 1
            else if (t == mts) { seen++; out = (seen > mn) }
            else out = 0
        }
        # Lines without a timestamp continue the previous message.
        out { print }'
}

# wait_until TENTHS CMD [ARGS...]: runs CMD every tenth of a second until it
# succeeds, at most TENTHS times; fails when it never did. Tests wait for
# what they check this way, never for a fixed time.
wait_until() {
    _wn=$1; shift
    while ! "$@"; do
        _wn=$((_wn - 1))
        [ $_wn -gt 0 ] || return 1
        sleep 0.1
    done
}

_dmesg_has() { dmesg_since_mark | grep -qF -- "$1"; }

# expect_dmesg NAME TEXT: pass if TEXT (fixed string) was logged since the
# mark. Waits up to a second because printk from another CPU can lag a little.
expect_dmesg() {
    if wait_until 10 _dmesg_has "$2"; then
        t_pass "$1"
        return 0
    fi
    t_fail "$1" "kernel log has no \"$2\" since the mark"
    return 1
}

# expect_absent NAME TEXT: pass if TEXT (fixed string) was not logged since
# the mark.
expect_absent() {
    if dmesg_since_mark | grep -qF -- "$2"; then t_fail "$1" "unexpected: $2"; else t_pass "$1"; fi
}

# ktest_collect SUITE: turns the lines of the in-kernel test suite SUITE
# logged since the mark ("gazo-ktest: PASS|FAIL SUITE.case ...") into results.
# A suite that logged no summary line ("gazo-ktest: SUITE: ...") fails.
ktest_collect() {
    # The names end in a letter: vfsstress's test driver refuses creates of
    # names ending in a digit it is told to deny, and $$ ends in one.
    dmesg_since_mark > /tmp/ktest.$$.txt
    sed -n "s/.*gazo-ktest: \(PASS\|FAIL\) \($1\.[^ ]*\)\(.*\)/\1 \2 \3/p" /tmp/ktest.$$.txt > /tmp/ktest-r.$$.txt
    while read -r _kr _kn _kwhy; do
        if [ "$_kr" = PASS ]; then t_pass "ktest.$_kn"; else t_fail "ktest.$_kn" "$_kwhy"; fi
    done < /tmp/ktest-r.$$.txt
    if ! grep -q "gazo-ktest: $1: [0-9]* passed" /tmp/ktest.$$.txt; then
        t_fail "ktest.$1.summary" "suite $1 logged no summary"
    fi
    rm -f /tmp/ktest.$$.txt /tmp/ktest-r.$$.txt
}

# ktest_load NAME SUITE [PARAMS...]: marks the log and loads the test
# artefact with selftest=SUITE (and PARAMS); result NAME_load.
# ktest_unload NAME SUITE: unloads it (result NAME_unload) and collects the
# suite's results since that mark.
ktest_load() {
    _kname=$1; _ksuite=$2; shift 2
    dmesg_mark
    _krc=$(load /payload/faults/gazo.ko "selftest=$_ksuite" "$@")
    if [ "$_krc" = 0 ]; then t_pass "${_kname}_load"; else t_fail "${_kname}_load" "load returned $_krc"; fi
}
ktest_unload() {
    t_check "$1_unload" rmmod gazo
    ktest_collect "$2"
}

# ftrace_clean: succeeds when no function is attached to ftrace, else prints
# what is. The content is read: tracefs reports every file's size as 0.
ftrace_clean() {
    ENABLED=${ENABLED:-/sys/kernel/tracing/enabled_functions}
    [ -r "$ENABLED" ] || { echo "no $ENABLED"; return 1; }
    _attached=$(cat "$ENABLED") || return 1
    [ -z "$_attached" ] || { printf '%s\n' "$_attached"; return 1; }
}

# Benchmarks' function-tracer baseline, on the functions the module hooks.
# tracer_on_hooks MODULE [PARAMS...]: loads the module, puts the functions it
# hooks (as the kernel lists them while it is loaded: the names ftrace takes
# in its filter) into the function tracer's filter, and unloads it; results
# bench_hook_list_* and bench_tracer_filter*.
tracer_on_hooks() {
    _t=/sys/kernel/tracing
    expect_rc bench_hook_list_load 0 "$(load "$@")"
    awk '{ print $1 }' $_t/enabled_functions | sort -u > /tmp/hooked_functions
    t_check bench_hook_list_unload rmmod gazo
    t_check bench_hook_list_read test -s /tmp/hooked_functions
    t_check bench_tracer_filter sh -c "cat /tmp/hooked_functions > $_t/set_ftrace_filter"
    t_check bench_tracer_filter_complete sh -c "sort -u $_t/set_ftrace_filter | cmp -s - /tmp/hooked_functions"
}
# tracer_calls OPS COMMAND...: prints the filtered functions that COMMAND, doing
# OPS operations, calls at least every second operation, with their calls per
# operation ("none" when no function is).
tracer_calls() {
    _t=/sys/kernel/tracing _ops=$1; shift
    echo > $_t/trace
    echo function > $_t/current_tracer
    "$@" > /dev/null
    echo 0 > $_t/tracing_on  # a change of tracer empties the buffer: read it first
    sed -n 's/.*: \([^ ]*\) <-.*/\1/p' $_t/trace | sort | uniq -c |
        awk -v ops="$_ops" '$1 >= ops / 2 { printf "%s%s %.1f", (n++ ? ", " : ""), $2, $1 / ops } END { if (!n) printf "none" }'
    echo nop > $_t/current_tracer
    echo 1 > $_t/tracing_on
    echo > $_t/trace
}
