#!/usr/bin/env bash
# Every reference of the wrappers to kernel data is still relocated against
# its absolute symbol "__gazo_abs_<name>" in the final image, as often as the
# compiled wrappers refer to <name>: gazo-prepare writes the kernel's address
# into that symbol, and a reference that a later rewrite of the image turned
# into a plain number (binutils does so for absolute symbols of value 0)
# would silently reach the wrong data.
# usage: check-kernel-data-refs.sh gazo.ko...   (each beside its installer's
# abs-symbols list and stage/ folder); prints one result line per image
set -u
prefix=$("$(dirname "$0")/../../installer/image-layout.sh" GAZO_ABS_PREFIX) || exit 1
# relocs FILE: "symbol count" for every relocation that names a symbol.
relocs() {
    readelf -rW "$1" | awk '$3 ~ /^R_X86_64_/ && NF >= 5 {n[$5]++} END {for (s in n) print s, n[s]}'
}
status=0
for ko in "$@"; do
    dir=$(dirname "$ko") why=
    wanted=$(relocs "$dir/stage/wrappers.o") have=$(relocs "$ko")
    # A kernel without data references has no list; the image then has none either.
    if [ -f "$dir/abs-symbols" ]; then names=$(cat "$dir/abs-symbols"); else names=; fi
    for name in $names; do
        want=$(awk -v s="$name" '$1 == s {print $2}' <<< "$wanted")
        got=$(awk -v s="$prefix$name" '$1 == s {print $2}' <<< "$have")
        abs=$(readelf -sW "$ko" | awk -v s="$prefix$name" '$8 == s && $7 == "ABS"' | wc -l)
        [ "${want:-0}" -gt 0 ] || why="$why $name:not-in-wrappers"
        [ "${got:-0}" = "${want:-0}" ] || why="$why $name:${got:-0}-of-${want:-0}-references"
        [ "$abs" = 1 ] || why="$why $name:no-absolute-symbol"
    done
    stray=$(awk -v p="$prefix" 'index($1, p) == 1 {print substr($1, length(p) + 1)}' <<< "$have" | grep -vxF -f <(printf '%s\n' $names) || true)
    [ -z "$stray" ] || why="$why unlisted:$(echo $stray)"
    if [ -d "$dir/stage" ] && [ -z "$why" ]; then
        echo "GAZO-TEST: PASS kernel_data_references $ko"
    else
        echo "GAZO-TEST: FAIL kernel_data_references $ko:${why:- no installer stage}"
        status=1
    fi
done
exit $status
