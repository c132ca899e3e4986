#!/usr/bin/env bash
# Prints apt source entries (deb822) derived from the machine's own: every
# stanza of Types "deb" for bookworm, with the type TYPE and bookworm's suite
# names replaced by RELEASE's. The mirrors stay the machine's; no archive
# host is named here. The project's own entries (gazo-dev.sources) are not
# read. Fails when the machine has no bookworm entry.
# usage: derived-sources.sh TYPE [RELEASE]   e.g. deb-src, or deb bullseye
set -euo pipefail
type=${1:?usage: derived-sources.sh TYPE [RELEASE]} release=${2:-bookworm}
[[ $type =~ ^deb(-src)?$ && $release =~ ^[a-z]+$ ]] || { echo "derived-sources: bad arguments" >&2; exit 2; }
entries=$(for f in /etc/apt/sources.list.d/*.sources; do
        if [ -f "$f" ] && [ "$(basename "$f")" != gazo-dev.sources ]; then cat "$f"; echo; fi
    done | awk -v type="$type" -v release="$release" '
    function flush() { if (deb && uris != "" && suites ~ /bookworm/) {
            gsub(/bookworm/, release, suites)
            printf "%sTypes: %s\nURIs: %s\nSuites: %s\nComponents: %s\n", sep, type, uris, suites, comps
            if (signed != "") printf "Signed-By: %s\n", signed
            sep = "\n" }
        deb = 0; uris = suites = comps = signed = "" }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^Types:/ { deb = ($0 ~ /(^|[ \t])deb([ \t]|$)/) }
    /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
    /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
    /^Components:/ { sub(/^Components:[ \t]*/, ""); comps = $0 }
    /^Signed-By:/ { sub(/^Signed-By:[ \t]*/, ""); signed = $0 }
    END { flush() }')
[ -n "$entries" ] || { echo "derived-sources: no Debian bookworm entry in /etc/apt/sources.list.d/*.sources" >&2; exit 1; }
printf '%s\n' "$entries"
