#!/usr/bin/env bash
# An apt configuration of the project's own for Debian bullseye's packages
# (the 5.10 kernel, its headers and its compiler), kept under OUTDIR: its own
# sources, lists, cache and an empty package status, so that the machine's
# apt sources, lists and installed packages are never touched. The mirrors
# are the machine's own (derived-sources.sh): its bookworm entries with
# bullseye's suite names. Nothing is ever installed with it; packages are only
# downloaded and unpacked. Prints the configuration's path (for APT_CONFIG).
# usage: apt-bullseye.sh OUTDIR
set -euo pipefail
out=${1:?usage: apt-bullseye.sh OUTDIR}
mkdir -p "$out"; out=$(realpath "$out")
mkdir -p "$out/sources.list.d" "$out/preferences.d" "$out/lists/partial" "$out/cache/archives/partial"
exec 9>"$out/.lock"
flock 9

sources=$("$(dirname "$0")/derived-sources.sh" deb bullseye)
changed=0
if [ ! -f "$out/sources.list.d/bullseye.sources" ] || [ "$(cat "$out/sources.list.d/bullseye.sources")" != "$sources" ]; then
    printf '%s\n' "$sources" > "$out/sources.list.d/bullseye.sources"; changed=1
fi
cat > "$out/apt.conf" <<CONF
Dir::State "$out";
Dir::State::Lists "$out/lists";
Dir::State::status "$out/status";
Dir::Cache "$out/cache";
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$out/sources.list.d";
Dir::Etc::Preferences "/dev/null";
Dir::Etc::PreferencesParts "$out/preferences.d";
APT::Architecture "amd64";
CONF
: > "$out/status"
# apt downloads as the _apt user.
chmod -R a+rwX "$out"
if [ $changed = 1 ] || [ -z "$(find "$out/updated" -mmin -720 2>/dev/null)" ]; then
    APT_CONFIG=$out/apt.conf apt-get update -qq >&2
    touch "$out/updated"
fi
echo "$out/apt.conf"
