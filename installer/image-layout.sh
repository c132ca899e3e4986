#!/usr/bin/env bash
# Prints the value of one macro of the layout and version headers that the
# core, the installer and the on-target step share (framework/runtime/
# ImageLayout.h, Version.h), expanded by the C preprocessor; a string comes
# out without its quotes. Lets shell scripts use those headers instead of
# copies of their values.
# usage: image-layout.sh MACRO      e.g. image-layout.sh GAZO_VERSION_TEXT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
name=${1:?usage: image-layout.sh MACRO}
[[ $name =~ ^GAZO_[A-Z0-9_]+$ ]] || { echo "image-layout: not a layout macro: $name" >&2; exit 2; }
value=$(printf '#include "runtime/ImageLayout.h"\n#include "runtime/Version.h"\n%s\n' "$name" |
    cpp -P -undef -D__ASSEMBLER__ -I "$here/../framework" - | sed '/^[[:space:]]*$/d')
[ "$value" != "$name" ] || { echo "image-layout: $name is not defined" >&2; exit 1; }
# Adjacent string literals form one string.
if [[ $value == \"* ]]; then value=$(sed -E 's/"[[:space:]]*"//g; s/^"//; s/"$//' <<< "$value"); fi
printf '%s\n' "$value"
