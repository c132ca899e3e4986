#!/usr/bin/env bash
# The module image may link against nothing in the kernel but kfree and the
# helpers the compiler itself calls (installer/allowed-undefined.sh), and no
# per-kernel constant may be left undefined (the kernel's loader would
# silently take 0 for a weak symbol).
# usage: check-undefined.sh gazo.ko...   prints one result line per image
set -u
source "$(dirname "$0")/../../installer/allowed-undefined.sh"
allowed=$(allowed_undefined_regex)
status=0
for ko in "$@"; do
    bad=$(nm -u "$ko" | awk '{print $2}' | grep -vE "$allowed" || true)
    weak=$(nm "$ko" | awk '($1 == "w" || $1 == "v") && $2 ~ /^__doc/ {print $2}')
    if [ -z "$bad$weak" ] && nm -u "$ko" | grep -qw kfree; then
        echo "GAZO-TEST: PASS undefined_symbols $ko"
    else
        echo "GAZO-TEST: FAIL undefined_symbols $ko: $bad $weak"
        status=1
    fi
done
exit $status
