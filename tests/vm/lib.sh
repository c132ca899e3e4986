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

# t_pass NAME
t_pass() {
    _n=$(_t_name "$1")
    echo "PASS $_n" >> "$GAZO_RESULTS"
    printf 'GAZO-TEST: PASS %s\n' "$_n"
}

# t_fail NAME REASON...
t_fail() {
    _n=$(_t_name "$1"); shift
    _r=$(_t_oneline "$*")
    echo "FAIL $_n" >> "$GAZO_RESULTS"
    printf 'GAZO-TEST: FAIL %s %s\n' "$_n" "${_r:-failed}"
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

# expect_dmesg NAME TEXT: pass if TEXT (fixed string) was logged since the
# mark. Retries briefly because printk from another CPU can lag a little.
expect_dmesg() {
    _n=$1; _s=$2; _i=0
    while :; do
        if dmesg_since_mark | grep -qF -- "$_s"; then
            t_pass "$_n"
            return 0
        fi
        _i=$((_i + 1))
        [ $_i -ge 10 ] && break
        sleep 0.1
    done
    t_fail "$_n" "kernel log has no \"$_s\" since the mark"
    return 1
}

# ktest_collect SUITE: turns the lines of the in-kernel test suite SUITE
# logged since the mark ("gazo-ktest: PASS|FAIL SUITE.case ...") into results.
# A suite that logged no summary line ("gazo-ktest: SUITE: ...") fails.
ktest_collect() {
    dmesg_since_mark > /tmp/ktest.$$
    sed -n "s/.*gazo-ktest: \(PASS\|FAIL\) \($1\.[^ ]*\)\(.*\)/\1 \2 \3/p" /tmp/ktest.$$ > /tmp/ktest-r.$$
    while read -r _kr _kn _kwhy; do
        if [ "$_kr" = PASS ]; then t_pass "ktest.$_kn"; else t_fail "ktest.$_kn" "$_kwhy"; fi
    done < /tmp/ktest-r.$$
    if ! grep -q "gazo-ktest: $1: [0-9]* passed" /tmp/ktest.$$; then
        t_fail "ktest.$1.summary" "suite $1 logged no summary"
    fi
    rm -f /tmp/ktest.$$ /tmp/ktest-r.$$
}

# ktest_load NAME SUITE: marks the log and loads the test artefact with
# selftest=SUITE; result NAME_load. ktest_unload NAME SUITE: unloads it
# (result NAME_unload) and collects the suite's results since that mark.
ktest_load() {
    dmesg_mark
    _krc=$(./modload faults/gazo.ko "selftest=$2" | sed -n 's/^rc=//p')
    if [ "$_krc" = 0 ]; then t_pass "$1_load"; else t_fail "$1_load" "load returned $_krc"; fi
}
ktest_unload() {
    t_check "$1_unload" rmmod gazo
    ktest_collect "$2"
}
