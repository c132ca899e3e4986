#!/usr/bin/env bash
# The harness self-test as a suite of `make check`: boots the self-test three
# times on one kernel and checks the harness's verdicts. A clean run must
# pass; a run with a failed test line and one whose module WARNs must both
# fail, for the reason that was planted. A harness that stops noticing
# either failure fails this suite.
# usage: host-run.sh KVER BUILD_DIR     (as run-module-tests.sh calls it)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kver=${1:?usage: host-run.sh KVER BUILD_DIR}
build=$(realpath "${2:?}")
out=$build/vm/selftest/$kver
mkdir -p "$out"
passed=0 failed=0
result() { # NAME OK REASON
    if [ "$2" = 1 ]; then echo "  PASS $1"; passed=$((passed + 1))
    else echo "  FAIL $1 ($3)"; failed=$((failed + 1)); fi
}
# boot MODE: one self-test run; its output in $out/verdict-MODE.out, its
# status in $rc.
boot() {
    GAZO_SELFTEST_FAIL=$1 "$here/run.sh" "$kver" "$build/vm" > "$out/verdict-${1:-clean}.out" 2>&1
    rc=$?
}

boot ""
ok=0; [ $rc = 0 ] && grep -q ': [1-9][0-9]* passed, 0 failed$' "$out/verdict-clean.out" && ok=1
result clean_run_passes $ok "status $rc"
[ $ok = 1 ] || sed 's/^/    | /' "$out/verdict-clean.out"

boot test
ok=0; [ $rc != 0 ] && grep -q '^  FAIL deliberate-failure ' "$out/verdict-test.out" && ok=1
result failed_test_line_fails_run $ok "status $rc"
[ $ok = 1 ] || sed 's/^/    | /' "$out/verdict-test.out"

boot warn
ok=0; [ $rc != 0 ] && grep -qF '  FAIL kernel-log "WARNING:"' "$out/verdict-warn.out" && ok=1
result kernel_warn_fails_run $ok "status $rc"
[ $ok = 1 ] || sed 's/^/    | /' "$out/verdict-warn.out"

echo "selftest-$kver: $passed passed, $failed failed"
[ $failed = 0 ]
