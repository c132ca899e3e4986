#!/usr/bin/env bash
# The module image keeps its symbol table: when a hook handler becomes a live
# patch's function, the kernel looks the handler's size up by symbol, and a
# stripped image makes every live patch of a hooked function fail to load.
# usage: check-symbol-table.sh gazo.ko...   prints one result line per image
set -u
status=0
for ko in "$@"; do
    # Sized function symbols of the live-patch entries of the helper's hooks.
    sized=$(readelf -Ws "$ko" 2>/dev/null | awk '$4 == "FUNC" && $3 > 0 && $8 ~ /FromLivePatch/' | wc -l)
    if readelf -S "$ko" | grep -q '\.symtab' && [ "$sized" -ge 3 ]; then
        echo "GAZO-TEST: PASS symbol_table $ko"
    else
        echo "GAZO-TEST: FAIL symbol_table $ko: $sized sized live-patch entries"
        status=1
    fi
done
exit $status
