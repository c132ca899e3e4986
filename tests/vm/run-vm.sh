#!/usr/bin/env bash
# Usage: run-vm.sh --kernel-dir DIR --payload PAYLOAD_DIR --log LOGFILE
#                  [--timeout SECONDS] [--append "kernel args"] [--name LABEL]
#
# Boots DIR/vmlinuz (as laid out by fetch-kernel.sh) in QEMU with a throwaway
# busybox initramfs that runs PAYLOAD_DIR/run.sh, then judges the serial log.
# Exit status: 0 only if at least one test passed and nothing failed.
#
# Payload conventions:
#   - PAYLOAD_DIR is copied to /payload (modes kept); /payload/run.sh is run
#     from /payload, stdin /dev/null, stdout/stderr on the console. A non-zero
#     exit status of run.sh counts as one failure.
#   - Results are lines "GAZO-TEST: PASS <name>" / "GAZO-TEST: FAIL <name> <why>"
#     (tests/vm/lib.sh prints them).
#   - A file PAYLOAD_DIR/.vm-smp sets the number of processors (default 2).
#   - Every processor runs on one host thread (single-threaded TCG) unless
#     the payload opts into multi-threaded TCG with a file
#     PAYLOAD_DIR/.vm-tcg-multi: QEMU's multi-threaded TCG now and then
#     breaks the kernel's own live code patching (an int3 oops at boot or
#     under the function tracer), which would fail a run for no fault of
#     ours. Payloads that measure concurrency (processors must really run at
#     once to contend) and patch no kernel code opt in. GAZO_TCG_THREADS=
#     single|multi sets the mode of every payload instead, except that a
#     file PAYLOAD_DIR/.vm-tcg-single forces one thread even then.
#     Multi-threaded TCG here (QEMU 7.2) lets a processor run stale code that
#     another one has just patched: the kernel's own ftrace and live-patch
#     switches, made while other processors call the patched function, then
#     die on a stray int3 or lock up. Suites that patch hot code use it.
#   - A file PAYLOAD_DIR/.vm-icount or GAZO_ICOUNT=1 runs the guest with
#     instruction-counted time (-icount shift=GAZO_ICOUNT_SHIFT, default 0:
#     one nanosecond per instruction; sleep=off) on one host thread: timings
#     then no longer depend on the host's load. Off by default.
#   - The guest finds the mode in /etc/gazo-vm-mode as one word,
#     "tcg-single-Ncpu", "tcg-multi-Ncpu" or "icount-single-Ncpu"
#     (tests/vm/lib.sh: vm_mode); the console shows it with the payload's start.
#   - A file PAYLOAD_DIR/.need-kernel-modules adds the kernel's own modules at
#     /lib/modules/KVER. Empty: the whole tree. Otherwise one module name per
#     line (# comments allowed): only those modules and their dependencies,
#     which keeps the image far smaller than the full ~400 MB tree.
#   - A file PAYLOAD_DIR/.need-host-programs names programs of the host (one
#     per line, # comments allowed, e.g. stress-ng) that the guest finds on
#     its PATH: each is copied to /usr/bin with the shared libraries and the
#     loader it links against, at their host paths.
set -euo pipefail

usage() {
    sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

kdir="" payload="" log="" timeout_s=600 append="" label=""
while [ $# -gt 0 ]; do
    case $1 in
        --kernel-dir) kdir=${2:?}; shift 2 ;;
        --payload)    payload=${2:?}; shift 2 ;;
        --log)        log=${2:?}; shift 2 ;;
        --timeout)    timeout_s=${2:?}; shift 2 ;;
        --append)     append=${2?}; shift 2 ;;
        --name)       label=${2:?}; shift 2 ;;
        -h|--help)    usage ;;
        *) echo "run-vm: unknown argument: $1" >&2; usage ;;
    esac
done
if [ -z "$kdir" ] || [ -z "$payload" ] || [ -z "$log" ]; then usage; fi
case $timeout_s in ''|*[!0-9]*) echo "run-vm: --timeout wants whole seconds" >&2; exit 2 ;; esac

[ -d "$kdir" ] || { echo "run-vm: no such kernel dir: $kdir" >&2; exit 2; }
[ -d "$payload" ] || { echo "run-vm: no such payload dir: $payload" >&2; exit 2; }
kdir=$(cd "$kdir" && pwd)
payload=$(cd "$payload" && pwd)
[ -f "$kdir/vmlinuz" ] || { echo "run-vm: no vmlinuz in $kdir (run fetch-kernel.sh)" >&2; exit 2; }
[ -f "$payload/run.sh" ] || { echo "run-vm: $payload has no run.sh" >&2; exit 2; }

# The kernel version names the modules dir; fall back to the dir name.
kver=$(find "$kdir/modules/lib/modules" -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | head -n1 || true)
[ -n "$kver" ] || kver=$(basename "$kdir")
[ -n "$label" ] || label="$(basename "$payload")@$kver"

busybox=$(command -v busybox || true)
[ -n "$busybox" ] || { echo "run-vm: busybox not found (install busybox-static)" >&2; exit 2; }
if ! file -L "$busybox" 2>/dev/null | grep -q 'statically linked'; then
    echo "run-vm: $busybox is not static (install busybox-static)" >&2
    exit 2
fi
command -v qemu-system-x86_64 >/dev/null || { echo "run-vm: qemu-system-x86_64 not found" >&2; exit 2; }

mkdir -p "$(dirname "$log")"
log=$(cd "$(dirname "$log")" && pwd)/$(basename "$log")
# Scratch space lives next to the log, i.e. in the caller's build dir.
work=$(mktemp -d "$log.work.XXXXXX")
qemu_pid=""
cleanup() {
    if [ -n "$qemu_pid" ]; then kill -KILL "$qemu_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- initramfs
stage=$work/root
mkdir -p "$stage"/{bin,sbin,usr/bin,usr/sbin,dev,proc,sys,tmp,run,etc,lib/modules,payload}
cp "$busybox" "$stage/bin/busybox"
for applet in $("$busybox" --list-full); do
    [ -e "$stage/$applet" ] || ln -s /bin/busybox "$stage/$applet"
done
# The kernel opens /dev/console for init before devtmpfs is mounted.
mknod -m 600 "$stage/dev/console" c 5 1 2>/dev/null || true

cp -a "$payload/." "$stage/payload/"

# A per-run token in the final marker, so payload output can never fake a
# clean finish.
nonce=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
marker="GAZO-VM-DONE $nonce"
printf '%s\n' "$nonce" > "$stage/etc/gazo-vm-nonce"

cat > "$stage/init" <<'INIT'
#!/bin/sh
# PID 1 of the test VM.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
vm_mount() {
    mkdir -p "$3"
    # A missing mount would make tests misbehave in confusing ways; report it.
    mount -t "$1" "$2" "$3" || echo "GAZO-TEST: FAIL vm-init-mount-$1 cannot mount $3"
}
vm_mount proc proc /proc
vm_mount sysfs sysfs /sys
vm_mount tracefs tracefs /sys/kernel/tracing
vm_mount debugfs debugfs /sys/kernel/debug
vm_mount tmpfs tmpfs /tmp
nonce=$(cat /etc/gazo-vm-nonce)
# Kernels with kmemleak (the debug lane): what boot left is not the suite's.
kmemleak=/sys/kernel/debug/kmemleak
[ -w $kmemleak ] && echo clear > $kmemleak

echo "GAZO-VM: payload start, mode $(cat /etc/gazo-vm-mode)"
cd /payload
if [ -x ./run.sh ]; then ./run.sh </dev/null; else sh ./run.sh </dev/null; fi
rc=$?
cd /

# Leftover payload processes would keep the console open (see below).
kill -KILL -1 2>/dev/null
sync
if [ -w $kmemleak ]; then
    # kmemleak skips blocks younger than 5 s and reports a block on the
    # second scan that finds it unreferenced; every report line names it.
    read end idle </proc/uptime
    while read up idle </proc/uptime && [ "$(awk -v u="$up" -v e="$end" 'BEGIN { print (u < e + 6) }')" = 1 ]; do
        sleep 0.5
    done
    echo scan > $kmemleak
    echo scan > $kmemleak
    sed 's/^/kmemleak: /' $kmemleak
fi
read up idle </proc/uptime
# Totals as recorded by lib.sh (absent if the payload does not use it).
res=""
if [ -f /run/gazo-test-results ]; then
    res=" recorded-pass=$(grep -c '^PASS' /run/gazo-test-results) recorded-fail=$(grep -c '^FAIL' /run/gazo-test-results)"
fi
echo "GAZO-VM-DONE $nonce rc=$rc uptime=$up$res"
# Closing the last console fd blocks until the UART has sent everything, so
# the marker is not cut off by the power-off.
exec </dev/null >/dev/null 2>&1
sync
poweroff -f
INIT
chmod 755 "$stage/init"

# Processors: 2 unless the payload asks for more in PAYLOAD_DIR/.vm-smp.
smp=2
[ -f "$payload/.vm-smp" ] && smp=$(tr -dc 0-9 < "$payload/.vm-smp")
[ -n "$smp" ] || smp=2
tcg_threads=single
[ -f "$payload/.vm-tcg-multi" ] && tcg_threads=multi
[ -n "${GAZO_TCG_THREADS:-}" ] && tcg_threads=$GAZO_TCG_THREADS
[ -f "$payload/.vm-tcg-single" ] && tcg_threads=single
case $tcg_threads in single|multi) ;; *) echo "run-vm: GAZO_TCG_THREADS must be single or multi" >&2; exit 2 ;; esac
# Instruction counting, opt-in: guest time advances by executed instructions
# instead of host time, so a benchmark's ratio no longer moves with the
# load of a shared host. QEMU counts only with one thread for all processors.
clock=tcg icount_args=()
[ -f "$payload/.vm-icount" ] && clock=icount
case ${GAZO_ICOUNT:-} in ''|0) ;; 1) clock=icount ;; *) echo "run-vm: GAZO_ICOUNT must be 0 or 1" >&2; exit 2 ;; esac
# One processor unless the payload asks: with instruction counting QEMU
# runs a second one only when the first sleeps, and 6.1's boot processor
# spins waiting for the second to come up, which then never does.
if [ $clock = icount ]; then
    tcg_threads=single
    icount_args=(-icount "shift=${GAZO_ICOUNT_SHIFT:-0},sleep=off")
    [ -f "$payload/.vm-smp" ] || smp=1
fi
printf '%s-%s-%scpu\n' "$clock" "$tcg_threads" "$smp" > "$stage/etc/gazo-vm-mode"
# Kernel modules, opt-in.
need_mods=$payload/.need-kernel-modules
if [ -f "$need_mods" ]; then
    msrc=$kdir/modules/lib/modules/$kver
    [ -f "$msrc/modules.dep" ] || { echo "run-vm: no modules for $kver in $kdir (run fetch-kernel.sh)" >&2; exit 2; }
    mdst=$stage/lib/modules/$kver
    wanted=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$need_mods" | grep -v '^$' || true)
    if [ -z "$wanted" ]; then
        # Hard links when possible: same content, no copy time.
        cp -al "$msrc" "$mdst" 2>/dev/null || { rm -rf "$mdst"; cp -a "$msrc" "$mdst"; }
        rm -f "$mdst/build" "$mdst/source"
    else
        # Resolve names (with - and _ equivalent) through modules.dep; one
        # the kernel has built in (a debug kernel's file systems) needs no file.
        files=$(printf '%s\n' "$wanted" | awk -v dep="$msrc/modules.dep" -v builtin="$msrc/modules.builtin" '
            function norm(s) { gsub(/-/, "_", s); return s }
            function modname(p,   n) { n = p; sub(/.*\//, "", n); sub(/\.ko(\.[a-z]+)?$/, "", n); return norm(n) }
            BEGIN {
                while ((getline line < dep) > 0) {
                    split(line, f, /:[ \t]*/); path = f[1]
                    deps[modname(path)] = f[2]; file[modname(path)] = path
                }
                while ((getline line < builtin) > 0) inside[modname(line)] = 1
            }
            { n = norm($0)
              if (n in inside) next
              if (!(n in file)) { print "MISSING " $0; next }
              print file[n]; k = split(deps[n], d, /[ \t]+/)
              for (i = 1; i <= k; i++) if (d[i] != "") print d[i] }' | sort -u)
        missing=$(printf '%s\n' "$files" | sed -n 's/^MISSING //p')
        if [ -n "$missing" ]; then
            echo "run-vm: modules not in $kver's tree: $missing" >&2
            exit 2
        fi
        mkdir -p "$mdst"
        for f in $files; do
            mkdir -p "$mdst/$(dirname "$f")"
            case $f in
                # busybox modprobe first hands the raw file to finit_module,
                # which logs "Invalid ELF header magic" for every compressed
                # module before the retry succeeds; plain .ko avoids the noise.
                *.ko.xz) xz -dc "$msrc/$f" > "$mdst/${f%.xz}" ;;
                *.ko.gz) gzip -dc "$msrc/$f" > "$mdst/${f%.gz}" ;;
                *.ko.zst) if command -v zstd >/dev/null; then zstd -qdc "$msrc/$f" > "$mdst/${f%.zst}"
                          else cp "$msrc/$f" "$mdst/$f"; fi ;;
                *) cp "$msrc/$f" "$mdst/$f" ;;
            esac
        done
        for f in modules.order modules.builtin modules.builtin.modinfo; do
            if [ -f "$msrc/$f" ]; then cp "$msrc/$f" "$mdst/"; fi
        done
        # modules.dep etc. must describe exactly what is in the image.
        depmod -b "$stage" "$kver"
    fi
fi

# Host programs, opt-in: dynamically linked ones bring their libraries.
need_progs=$payload/.need-host-programs
if [ -f "$need_progs" ]; then
    for prog in $(sed -e 's/#.*//' "$need_progs"); do
        path=$(command -v "$prog" || true)
        [ -n "$path" ] || { echo "run-vm: host program $prog not found (make deps installs it)" >&2; exit 2; }
        cp -L "$path" "$stage/usr/bin/$prog"
        # The loader's own list of what the program links against: "name => path"
        # lines and the loader's absolute path.
        for lib in $(ldd "$path" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do
            mkdir -p "$stage$(dirname "$lib")"
            [ -e "$stage$lib" ] || cp -L "$lib" "$stage$lib"
        done
    done
fi

initrd=$work/initramfs.cpio.gz
(cd "$stage" && find . -print0 | LC_ALL=C sort -z |
    cpio --null -o -H newc --owner=0:0 --quiet) | gzip -n -1 > "$initrd"

# --------------------------------------------------------------------- boot
# sysrq_always_enabled: the task dump at a time-out (below) needs the
# debugging keys, which Debian's default sysrq mask leaves out.
cmdline="console=ttyS0 panic=-1 oops=panic panic_on_warn=1 loglevel=7 sysrq_always_enabled"
# A KASAN kernel boots with 4-level paging: under 5-level paging its shadow
# check decides by a feature test that the kernel rewrites while it applies
# its alternatives, and an interrupt taken then has a valid direct-map
# address reported as a wild access (seen at boot, before any payload).
if grep -q '^CONFIG_KASAN=y' "$kdir/config" 2>/dev/null; then cmdline="$cmdline no5lvl"; fi
if [ -n "$append" ]; then cmdline="$cmdline $append"; fi

: > "$log"
qemu_err=$work/qemu.stderr
monitor=$work/monitor.sock
start=$EPOCHREALTIME
# Panics reboot (panic=-1) and -no-reboot turns that into a QEMU exit, so a
# crashed guest ends the run at once instead of waiting for the timeout.
qemu-system-x86_64 \
    -accel tcg,thread=$tcg_threads ${icount_args[@]+"${icount_args[@]}"} -cpu max -smp "$smp" -m 1024 -nographic -no-reboot \
    -kernel "$kdir/vmlinuz" -initrd "$initrd" -append "$cmdline" \
    -serial "file:$log" -monitor "unix:$monitor,server=on,wait=off" -parallel none -nic none \
    </dev/null >"$qemu_err" 2>&1 &
qemu_pid=$!
timed_out=0 dump_line=0
now_us() { local t=${EPOCHREALTIME/./}; echo "${t#0}"; }
# At a time-out the guest is asked what it is doing before it is killed:
# SysRq l (a backtrace of every processor, for a livelock) and t (every
# task's stack and, under lockdep, the locks held, for a deadlock), pressed
# on the emulated keyboard so that it works whatever the payload and user
# space are stuck in. The dump ends when the console has been quiet for 3 s
# (at most 60 s).
guest_task_dump() {
    dump_line=$(( $(wc -l < "$log") + 1 ))
    python3 - "$monitor" <<'PY' || echo "run-vm: could not ask the guest for a task dump" >&2
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
for key in ("l", "t"):
    s.sendall(("sendkey alt-sysrq-%s\n" % key).encode())
    time.sleep(2)
s.close()
PY
    local size=-1 quiet=0 waited=0
    while [ $quiet -lt 15 ] && [ $waited -lt 300 ] && kill -0 "$qemu_pid" 2>/dev/null; do
        local now
        now=$(stat -c %s "$log")
        if [ "$now" = "$size" ]; then quiet=$((quiet + 1)); else quiet=0; size=$now; fi
        sleep 0.2; waited=$((waited + 1))
    done
}
deadline=$(( $(now_us) + timeout_s * 1000000 ))
while kill -0 "$qemu_pid" 2>/dev/null; do
    if [ "$(now_us)" -ge "$deadline" ]; then
        timed_out=1
        guest_task_dump
        kill -KILL "$qemu_pid" 2>/dev/null || true
        break
    fi
    sleep 0.2
done
qemu_rc=0
# (stderr muted: bash would otherwise announce the killed job)
{ wait "$qemu_pid"; } 2>/dev/null || qemu_rc=$?
qemu_pid=""
elapsed=$(awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.1f", e - s }')

if [ -s "$qemu_err" ]; then
    echo "run-vm: QEMU said:"
    sed 's/^/  qemu: /' "$qemu_err"
fi

# ------------------------------------------------------------------ verdict
# Everything that means the kernel was unhappy. Matched as fixed strings.
bad_patterns=(
    # The debug kernel's stall detectors first, so that the cause names them
    # (a soft lockup's line also says "BUG:").
    "soft lockup"
    "rcu: INFO:"
    "self-detected stall"
    "BUG:"
    "BUG in GAZO"
    "WARNING:"
    "Oops"
    "Call Trace"
    "Kernel panic"
    "hung_task"
    "blocked for more than"
    "general protection fault"
    "UBSAN:"
    "KASAN:"
    "refcount_t:"
    "kmemleak"
    # The debug kernel's lockdep and atomic-sleep checks.
    "INFO: trying to register non-static key"
    "possible circular locking dependency"
    "sleeping function called from invalid context"
)
# Known-benign lines that would otherwise match above, as EREs matched against
# the whole line. Keep each one as narrow as possible.
allow_patterns=(
    # The kernel echoes its command line, so --append "hung_task_timeout_secs=N"
    # or "kmemleak=on" would otherwise fail every run.
    '^\[ *[0-9]+\.[0-9]+\] (Kernel )?[Cc]ommand line: '
    '^\[ *[0-9]+\.[0-9]+\] Unknown kernel command line parameters '
    # kmemleak's start-up line on the debug kernel (tests/vm/debug-kernel).
    '^\[ *[0-9]+\.[0-9]+\] kmemleak: Kernel memory leak detector initialized \(mem pool available: [0-9]+\)$'
)

pat_file=$work/bad.txt
allow_file=$work/allow.txt
printf '%s\n' "${bad_patterns[@]}" > "$pat_file"
printf '%s\n' ${allow_patterns[@]+"${allow_patterns[@]}"} > "$allow_file"

tr -d '\r' < "$log" | awk -v marker="$marker" -v label="$label" \
    -v timed_out="$timed_out" -v qemu_rc="$qemu_rc" -v timeout_s="$timeout_s" -v elapsed="$elapsed" \
    -v patfile="$pat_file" -v allowfile="$allow_file" -v dump_line="$dump_line" '
BEGIN {
    while ((getline p < patfile) > 0) if (p != "") pats[++npats] = p
    while ((getline a < allowfile) > 0) if (a != "") allows[++nallows] = a
    passed = 0; failed = 0; failed_tests = 0; done = 0
}
{ lines[NR] = $0 }
# The task dump asked for at a time-out is shown below, not judged: its
# stacks are what the time-out needs to be explained.
dump_line > 0 && NR >= dump_line { next }
# Test results may come after a kernel message fragment on the same line.
match($0, /GAZO-TEST: (PASS|FAIL) .*/) {
    t = substr($0, RSTART + 11, RLENGTH - 11)
    split(t, w, " ")
    name = w[2]
    if (w[1] == "PASS") { passed++; results[++nres] = "PASS " name }
    else {
        reason = t; sub(/^FAIL [^ ]+ ?/, "", reason)
        failed++; failed_tests++; results[++nres] = "FAIL " name (reason != "" ? " (" reason ")" : "")
    }
    # A result line is payload text; do not judge it as a kernel message.
    next
}
index($0, marker) {
    done = 1
    if (match($0, /rc=[0-9]+/)) payload_rc = substr($0, RSTART + 3, RLENGTH - 3) + 0
    if (match($0, /uptime=[0-9.]+/)) uptime = substr($0, RSTART + 7, RLENGTH - 7)
    if (match($0, /recorded-pass=[0-9]+/)) rec_pass = substr($0, RSTART + 14, RLENGTH - 14) + 0
    if (match($0, /recorded-fail=[0-9]+/)) { rec_fail = substr($0, RSTART + 14, RLENGTH - 14) + 0; have_rec = 1 }
    next
}
{
    for (i = 1; i <= npats; i++) {
        if (index($0, pats[i])) {
            ok = 0
            for (j = 1; j <= nallows; j++) if ($0 ~ allows[j]) { ok = 1; break }
            if (ok) { allowed++; break }
            bad[NR] = 1; nbad++
            if (!(pats[i] in seen)) { seen[pats[i]] = 1; causes[++ncauses] = pats[i] }
            break
        }
    }
}
END {
    for (i = 1; i <= nres; i++) print "  " results[i]
    for (i = 1; i <= ncauses; i++) {
        failed++; print "  FAIL kernel-log \"" causes[i] "\""
    }
    if (!done) {
        failed++
        if (timed_out) print "  FAIL timeout (no final marker after " timeout_s " s; the guest task dump follows)"
        else if (qemu_rc != 0) print "  FAIL qemu (exited with status " qemu_rc " before the final marker)"
        else print "  FAIL crash (VM stopped without the final marker)"
    } else {
        if (payload_rc != 0) {
            failed++; print "  FAIL payload-exit (run.sh exited with " payload_rc ")"
        }
        # Fewer results on the console than lib.sh recorded means some lines
        # were garbled (e.g. split by a kernel message); a lost FAIL must not
        # turn into a pass.
        if (have_rec && (rec_pass > passed || rec_fail > failed_tests)) {
            failed++
            print "  FAIL result-lines-lost (console shows " passed " pass/" failed_tests " fail, payload recorded " rec_pass "/" rec_fail ")"
        }
    }
    if (nbad) {
        # Show each offending region once, with a little context around it.
        print "---- offending log lines (" nbad ") ----"
        shown = 0; last = 0
        for (n = 1; n <= NR && shown < 300; n++) {
            if (!(n in bad)) continue
            from = n - 3; if (from <= last) from = last + 1; if (from < 1) from = 1
            to = n + 12; if (to > NR) to = NR
            if (from > last + 1 && last) print "  ..."
            for (k = from; k <= to && shown < 300; k++) {
                printf "%s %6d: %s\n", ((k in bad) ? ">>" : "  "), k, lines[k]; shown++
            }
            last = to; n = to
        }
        print "----"
    } else if (!done) {
        end = (dump_line > 0) ? dump_line - 1 : NR
        print "---- last log lines" (dump_line > 0 ? " before the time-out" : "") " ----"
        for (k = (end > 30 ? end - 29 : 1); k <= end; k++) printf "   %6d: %s\n", k, lines[k]
        print "----"
    }
    if (dump_line > 0) {
        # Blocks of the dump: one per processor backtrace (SysRq l), one per
        # task (SysRq t), and the list of held locks lockdep adds. Shown:
        # every processor, every task in D state, with module code on its
        # stack or a test thread by name, and the held locks.
        print "---- guest at the time-out: processors, tasks in D state or module code, held locks (whole dump from line " dump_line ") ----"
        nb = 0
        for (k = dump_line; k <= NR; k++) {
            l = lines[k]
            if (l ~ /NMI backtrace for cpu/ || l ~ /task:[^ ]+ +state:/ || l ~ /Showing all locks held/ || l ~ /sysrq: /) {
                start[++nb] = k; keep[nb] = (l ~ /NMI backtrace for cpu|Showing all locks held/)
            }
            if (nb && (l ~ /\[gazo/ || l ~ /task:gazo/ || l ~ /task:[^ ]+ +state:D/)) keep[nb] = 1
        }
        shown = 0
        for (b = 1; b <= nb && shown < 600; b++) {
            if (!keep[b]) continue
            to = (b < nb) ? start[b + 1] - 1 : NR
            for (k = start[b]; k <= to && shown < 600; k++) { printf "   %6d: %s\n", k, lines[k]; shown++ }
        }
        if (!nb) print "  (no dump reached the console)"
        print "----"
    }
    if (nres == 0) print "  (the payload reported no test results)"
    if (allowed) print "  (" allowed " known-benign log line(s) ignored)"
    if (done) printf "  boot-to-marker: guest uptime %s s, wall %s s\n", uptime, elapsed
    else printf "  wall %s s\n", elapsed
    printf "%s: %d passed, %d failed\n", label, passed, failed
    exit (failed == 0 && passed > 0) ? 0 : 1
}'
