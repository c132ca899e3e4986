#!/bin/sh
# The parameters that conditions compute from an event's originator, against
# the live process tracker: the test artefact's "evorigin" suite raises an
# event right after each exec of a program /tmp/evorigin-*, from that
# program's thread, and logs which of its filters (image path 201, counter
# bitmaps 781 and 782, flags 783 and 784) matched; each logged event is
# checked here against what /proc says of the program it names.
. /payload/lib.sh
cd /payload || exit 1
./gazo-prepare faults/gazo.ko >/dev/null || t_fail prepare "gazo-prepare failed"
PROBE=/tmp/evorigin-probe
OTHER=/tmp/evorigin-other
cp pststorm $PROBE
cp pststorm $OTHER
ln -sf $PROBE /tmp/evorigin-link
# Bits of the suite's filters: 0x1 image is $PROBE, 0x2 process counter 3
# raised, 0x4 thread counter 2 raised (the suite raises both for $PROBE),
# 0x8 process flags and 0x10 thread flags as the tracker holds them, 0x20
# image is $OTHER.
WANT_PROBE=0x1f
WANT_OTHER=0x38

ktest_load evorigin evorigin

# Each program sleeps until it is checked; $! is the exec'd program itself.
# One runs through a symbolic link (its image is the link's target), one
# exits at once, one replaces a shell by exec.
$PROBE sleep 60 & p1=$!
$OTHER sleep 60 & p2=$!
/tmp/evorigin-link sleep 60 & p3=$!
$PROBE spawn 0 < /dev/null > /dev/null & p4=$!
$OTHER sleep 60 & p5=$!
sh -c "exec $PROBE sleep 60" & p6=$!

logged() { dmesg_since_mark | grep -q "gazo-evorigin: exec pid $1 "; }
for p in $p1 $p2 $p3 $p5 $p6; do
    name=pid_$p
    if ! wait_until 200 logged "$p"; then
        t_fail "event_$name" "no event logged for $p ($(readlink /proc/$p/exe 2>&1))"
        continue
    fi
    line=$(dmesg_since_mark | grep "gazo-evorigin: exec pid $p " | tail -n 1)
    tid=$(echo "$line" | sed -n 's/.* tid \([0-9]*\) .*/\1/p')
    matched=$(echo "$line" | sed -n 's/.* matched \(0x[0-9a-f]*\).*/\1/p')
    exe=$(readlink /proc/$p/exe)
    tgid=$(sed -n 's/^Tgid:[[:space:]]*//p' /proc/$p/status)
    case $exe in
    $PROBE) want=$WANT_PROBE ;;
    $OTHER) want=$WANT_OTHER ;;
    *) want=none ;;
    esac
    # The exec'd program's only thread raised it: tid = pid = its Tgid.
    if [ "$tid" = "$p" ] && [ "$tgid" = "$p" ]; then t_pass "originator_$name"
    else t_fail "originator_$name" "logged tid $tid, /proc Tgid $tgid"; fi
    if [ "$matched" = "$want" ]; then t_pass "parameters_$name"
    else t_fail "parameters_$name" "/proc/$p/exe $exe: matched $matched, want $want"; fi
done
# A probe that exited at once was heard while it ran.
if wait_until 200 logged "$p4"; then
    m=$(dmesg_since_mark | grep "gazo-evorigin: exec pid $p4 " | tail -n 1 | sed -n 's/.* matched \(0x[0-9a-f]*\).*/\1/p')
    if [ "$m" = "$WANT_PROBE" ]; then t_pass event_of_an_exited_probe
    else t_fail event_of_an_exited_probe "matched $m, want $WANT_PROBE"; fi
else t_fail event_of_an_exited_probe "no event for $p4"; fi

kill $p1 $p2 $p3 $p5 $p6 2>/dev/null
wait
ktest_unload evorigin evorigin
expect_dmesg evorigin_unloaded "Unloading base module"
