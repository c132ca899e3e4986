#!/usr/bin/env bash
# A changed header rebuilds every object of the core that includes it. For the
# most included header of each source folder, make (dry run, the header taken
# as changed) must plan to recompile every object whose dependency file names
# it; an object missing from the plan would stay stale after an edit.
# usage: check-header-deps.sh BUILD_DIR   (after `make core`, BUILD_DIR spelt
# as it was for that build)
set -u
build=${1:?usage: check-header-deps.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root" || exit 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "object header spelling" for every header of ours that a dependency file
# names; relative includes spell one file several ways ("a/../b.h"), and make
# takes each spelling as a file of its own.
find "$build/core/product" "$build/core/test" -name '*.d' -print0 2>/dev/null |
    xargs -0 -r awk '
        function canonical(p,   parts, n, i, out, k) {
            n = split(p, parts, "/"); k = 0
            for (i = 1; i <= n; i++) {
                if (parts[i] == "..") { if (k) k-- }
                else if (parts[i] != "." && parts[i] != "") out[++k] = parts[i]
            }
            p = out[1]; for (i = 2; i <= k; i++) p = p "/" out[i]
            return p
        }
        FNR == 1 { target = $1; sub(/:$/, "", target) }
        /^[^ ].*:$/ && FNR > 1 { nextfile }  # the -MP phony targets follow
        { for (i = 1; i <= NF; i++) if ($i ~ /\.h$/ && $i !~ /third_party/) print target, canonical($i), $i }' |
    sort -u > "$work/uses"
if [ ! -s "$work/uses" ]; then
    echo "GAZO-TEST: FAIL header_deps no dependency files under $build/core (build the core first)"
    exit 1
fi

status=0
# The most included header of each folder.
awk '!seen[$1 " " $2]++ { n[$2]++ } END { for (h in n) print n[h], h }' "$work/uses" | sort -k2 |
    awk '{ d = $2; sub(/\/[^\/]*$/, "", d); if ($1 > best[d]) { best[d] = $1; pick[d] = $2 } }
         END { for (d in pick) print pick[d] }' | sort > "$work/headers"
while read -r header; do
    name=header_deps_$(printf '%s' "$header" | tr '/.' '__')
    # Every spelling of the header counts as changed.
    set -- $(awk -v h="$header" '$2 == h { print "-W", $3 }' "$work/uses" | sort -u)
    env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -n "$@" BUILD="$build" core > "$work/plan" 2>&1
    awk -v h="$header" '$2 == h { print $1 }' "$work/uses" | sort -u > "$work/users"
    missing=$(while read -r obj; do grep -qF -- "-o $obj" "$work/plan" || echo "$obj"; done < "$work/users")
    users=$(wc -l < "$work/users")
    if [ -z "$missing" ]; then
        echo "GAZO-TEST: PASS $name ($users objects)"
    else
        set -- $missing
        echo "GAZO-TEST: FAIL $name $# of $users objects not rebuilt, e.g. $1 ${2:-} ${3:-}"
        status=1
    fi
done < "$work/headers"
exit $status
