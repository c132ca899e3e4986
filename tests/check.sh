#!/usr/bin/env bash
# Everything `make check` runs after the build: unit tests, the image and
# header-dependency checks and the VM tests on every supported kernel; ends
# with one summary line.
# usage: tests/check.sh BUILD_DIR [KVER...]   (default: the kernels `make deps` set up)
# The kernels of the main list of `make deps` run every VM suite; any other
# kernel runs those of tests/vm/suites-extra-kernels.
set -uo pipefail
build=${1:?usage: check.sh BUILD_DIR [KVER...]}; shift
here=$(cd "$(dirname "$0")" && pwd)
passed=0 failed=0
count() { # LOG: adds the PASS/FAIL lines of one step
    local p f
    p=$(grep -c 'GAZO-TEST: PASS\|^  PASS ' "$1" || true)
    f=$(grep -c 'GAZO-TEST: FAIL\|^  FAIL ' "$1" || true)
    passed=$((passed + p)); failed=$((failed + f))
}

# ctest_step DIR LOG: one ctest run; adds its totals.
ctest_step() {
    local p
    if ctest --test-dir "$1" --output-on-failure | tee "$2"; then :; fi
    p=$(sed -n 's/.* tests passed, \([0-9]*\) tests failed out of \([0-9]*\)/\2 \1/p' "$2")
    set -- ${p:-1 1}
    passed=$((passed + $1 - $2)); failed=$((failed + $2))
}
echo "== unit tests (ASan/UBSan)"
ctest_step "$build/unit" "$build/unit.log"
echo "== unit tests of the concurrent objects (TSAN)"
ctest_step "$build/unit-tsan" "$build/unit-tsan.log"

primary=$(tr -s ' \n' ' ' < /var/lib/gazo-dev/kernels)
kernels=${*:-$primary}
# The debug lane's kernel (tests/vm/debug-kernel), when make check built it,
# runs every VM suite too; first, as its suites take longest.
vm_kernels="${GAZO_DEBUG_KVER:+$GAZO_DEBUG_KVER }$kernels"
echo "== module images"
images=() artefacts=()
for k in $kernels; do
    images+=("$build/kernels/$k/product/gazo.ko"); artefacts+=("$build/kernels/$k/faults/gazo.ko")
done
"$here/image/check-undefined.sh" "${images[@]}" | tee "$build/image.log"
"$here/image/check-symbol-table.sh" "${images[@]}" | tee -a "$build/image.log"
# The test artefacts' wrappers carry the test-only native code as well.
"$here/image/check-kernel-data-refs.sh" "${images[@]}" "${artefacts[@]}" | tee -a "$build/image.log"
count "$build/image.log"
echo "== header dependencies of the core"
"$here/build/check-header-deps.sh" "$build" | tee "$build/header-deps.log"
count "$build/header-deps.log"
echo "== set-up scripts"
"$here/setup/check-setup.sh" | tee "$build/setup.log"
count "$build/setup.log"

# VM suites: every folder of tests/vm/ listed in tests/vm/suites (longest
# first), on every kernel. Each guest runs its processors on one host thread
# (single-threaded TCG, plus QEMU's I/O thread), so three VMs for every four
# processors keep the host busy and still leave the guests' timers and
# watchdogs the time they need; GAZO_MAX_VMS sets the number.
suites=$(sed -e 's/#.*//' "$here/vm/suites" | tr -s ' \n' ' ')
# suites-extra-kernels: one suite a line, then the kernels it is for (shell
# patterns, every further kernel when none is given).
declare -A extra_patterns=()
while read -r s patterns; do
    [ -n "$s" ] && extra_patterns[$s]=${patterns:-*}
done < <(sed -e 's/#.*//' "$here/vm/suites-extra-kernels")
runs_on_extra() { # SUITE KVER
    local p pats
    read -ra pats <<< "${extra_patterns[$1]-}"
    for p in "${pats[@]}"; do
        # shellcheck disable=SC2053 # a pattern on purpose
        [[ $2 == $p ]] && return 0
    done
    return 1
}
held_back=" $(sed -e 's/#.*//' "$here/vm/debug-kernel/suites-held-back" | tr -s ' \n' ' ') "
max_vms=${GAZO_MAX_VMS:-$(( $(nproc) * 3 / 4 > 1 ? $(nproc) * 3 / 4 : 1 ))}
for k in $vm_kernels; do "$here/vm/fetch-kernel.sh" "$k" "$build/vm/kernels" >/dev/null; done
pids=()
for s in $suites; do
    for k in $vm_kernels; do
        case " $primary ${GAZO_DEBUG_KVER:-} " in *" $k "*) ;; *) runs_on_extra "$s" "$k" || continue ;; esac
        [ "$k" != "${GAZO_DEBUG_KVER:-}" ] || [[ $held_back != *" $s "* ]] || { echo "== VM suite $s held back on $k (tests/vm/debug-kernel/suites-held-back)"; continue; }
        while [ "$(jobs -rp | wc -l)" -ge "$max_vms" ]; do wait -n || true; done
        rm -f "$build/vm-$s-$k.rc"
        { "$here/vm/run-module-tests.sh" "$k" "$build" "$s" > "$build/vm-$s-$k.out" 2>&1
          echo $? > "$build/vm-$s-$k.rc"; } &
        pids+=("$!:$s:$k")
    done
done
for entry in "${pids[@]}"; do
    pid=${entry%%:*}; rest=${entry#*:}; s=${rest%%:*}; k=${rest#*:}
    wait "$pid" 2>/dev/null; rc=$(cat "$build/vm-$s-$k.rc" 2>/dev/null || echo 1)
    echo "== VM suite $s on $k"
    cat "$build/vm-$s-$k.out"
    p=$(sed -n "s/^$s-$k: \([0-9]*\) passed, \([0-9]*\) failed\$/\1 \2/p" "$build/vm-$s-$k.out")
    set -- ${p:-0 1}
    passed=$((passed + $1)); failed=$((failed + $2))
    [ $rc = 0 ] || [ "$2" != 0 ] || failed=$((failed + 1))
done
if [ -n "${GAZO_DEBUG_KVER:-}" ]; then
    echo "== self-test of the debug lane's detectors"
    "$here/vm/selftest/debug-lane.sh" "$GAZO_DEBUG_KVER" "$build" | tee "$build/selftest-debug-lane.log"
    count "$build/selftest-debug-lane.log"
fi
echo "check: $passed passed, $failed failed"
[ "$failed" = 0 ]
