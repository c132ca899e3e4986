#!/usr/bin/env bash
# Prints apt source entries derived from the machine's own Debian ones, so
# that the project never names an archive host and a local mirror or proxy
# stays in use. It reads both forms apt reads: one-line entries
# (/etc/apt/sources.list, sources.list.d/*.list, as Debian 12's installer
# writes them) and deb822 stanzas (sources.list.d/*.sources). Disabled
# entries and the project's own (gazo-dev.sources) are not read.
#
# usage: derived-sources.sh [--one-line] TYPE [RELEASE]
#   every entry of type "deb" for bookworm, as TYPE (deb or deb-src), with
#   bookworm's suite names replaced by RELEASE's (default bookworm), in
#   deb822 (or one-line) form. For TYPE deb-src, suites the machine already
#   has deb-src entries for at that mirror are left out (apt would warn of
#   them twice); the output is then empty when nothing is missing.
# usage: derived-sources.sh --mirror
#   the first mirror the machine has bookworm itself from (for debootstrap).
# Fails when the machine has no Debian bookworm entry.
set -euo pipefail
etc=${GAZO_APT_ETC:-/etc/apt}
form=deb822
[ "${1:-}" != --one-line ] || { form=one-line; shift; }
if [ "${1:-}" = --mirror ]; then type=mirror release=bookworm
else
    type=${1:?usage: derived-sources.sh [--one-line] TYPE [RELEASE] | --mirror} release=${2:-bookworm}
    [[ $type =~ ^deb(-src)?$ && $release =~ ^[a-z]+$ ]] || { echo "derived-sources: bad arguments" >&2; exit 2; }
fi

# Every enabled entry as one record per (type, URI, suite):
#   TYPE <tab> URI <tab> SUITE <tab> COMPONENTS <tab> SIGNED-BY
records() {
    local f
    for f in "$etc/sources.list" "$etc"/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk '
        { sub(/#.*/, "") }
        $1 == "deb" || $1 == "deb-src" {
            t = $1; signed = ""; i = 2
            if ($2 ~ /^\[/) {   # options: [key=value ...]
                opts = ""
                for (; i <= NF; i++) { opts = opts " " $i; if ($i ~ /\]$/) { i++; break } }
                gsub(/[\[\]]/, "", opts)
                n = split(opts, o, " ")
                for (j = 1; j <= n; j++) if (o[j] ~ /^signed-by=/) { signed = o[j]; sub(/^signed-by=/, "", signed) }
            }
            uri = $i; suite = $(i + 1); comps = ""
            for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
            if (uri != "" && suite != "") printf "%s\t%s\t%s\t%s\t%s\n", t, uri, suite, comps, signed
        }' "$f"
    done
    for f in "$etc"/sources.list.d/*.sources; do
        [ -f "$f" ] && [ "$(basename "$f")" != gazo-dev.sources ] || continue
        { cat "$f"; echo; } | awk '
        function flush(   nt, nu, ns, a, b, c, x, y, z) {
            if (enabled && types != "" && uris != "" && suites != "") {
                nt = split(types, a, " "); nu = split(uris, b, " "); ns = split(suites, c, " ")
                for (x = 1; x <= nt; x++) for (y = 1; y <= nu; y++) for (z = 1; z <= ns; z++)
                    printf "%s\t%s\t%s\t%s\t%s\n", a[x], b[y], c[z], comps, signed
            }
            enabled = 1; types = uris = suites = comps = signed = ""
        }
        BEGIN { enabled = 1 }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        { line = $0; key = tolower(line); sub(/:.*/, "", key); sub(/^[^:]*:[ \t]*/, "", line); sub(/[ \t]+$/, "", line) }
        key == "types" { types = line }
        key == "uris" { uris = line }
        key == "suites" { suites = line }
        key == "components" { comps = line }
        key == "signed-by" { signed = line }
        key == "enabled" { enabled = (tolower(line) != "no") }
        END { flush() }'
    done
}

all=$(records)
# bookworm and its companion suites (-updates, -security, ...).
debs=$(printf '%s\n' "$all" | awk -F'\t' '$1 == "deb" && $3 ~ /^bookworm(-[a-z-]+)?$/')
[ -n "$debs" ] || { echo "derived-sources: the machine's apt sources have no Debian bookworm entry" >&2; exit 1; }

if [ $type = mirror ]; then
    printf '%s\n' "$debs" | awk -F'\t' '$3 == "bookworm" { print $2; found = 1; exit } END { exit !found }' ||
        { echo "derived-sources: no entry for the bookworm suite itself" >&2; exit 1; }
    exit 0
fi

have_src=$(printf '%s\n' "$all" | awk -F'\t' '$1 == "deb-src" { print $2 "\t" $3 }')
printf '%s\n' "$debs" | awk -F'\t' -v type="$type" -v release="$release" -v form="$form" -v have="$have_src" '
    BEGIN { n = split(have, h, "\n"); for (i = 1; i <= n; i++) present[h[i]] = 1 }
    {
        uri = $2; suite = $3; sub(/^bookworm/, release, suite)
        if (type == "deb-src" && ((uri "\t" suite) in present)) next
        if ((uri "\t" suite) in seen) next
        seen[uri "\t" suite] = 1
        if (form == "one-line") {
            printf "%s %s%s %s %s\n", type, ($5 != "" ? "[signed-by=" $5 "] " : ""), uri, suite, $4
            next
        }
        # Suites of one mirror, components and key in one stanza.
        k = uri "\t" $4 "\t" $5
        if (!(k in stanza)) { order[++count] = k; stanza[k] = suite } else stanza[k] = stanza[k] " " suite
    }
    END {
        for (i = 1; i <= count; i++) {
            split(order[i], p, "\t")
            printf "%sTypes: %s\nURIs: %s\nSuites: %s\nComponents: %s\n", (i > 1 ? "\n" : ""), type, p[1], stanza[order[i]], p[2]
            if (p[3] != "") printf "Signed-By: %s\n", p[3]
        }
    }'
