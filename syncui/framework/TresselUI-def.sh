#!/bin/sh
# Writes the export file of TresselUI.dll: what TresselUI.map exports on ELF
# systems (the names in its syncui:: lines), read from the library's parts:
# those classes' members, static locals, vtables, type info and thunks, and
# the two notification names; data is marked DATA so that importers reach
# it, not a jump. Nothing else it holds leaves the library.
#   TresselUI-def.sh <out.def> <map> <nm> <static library>...
set -eu
out="$1"
map="$2"
nm="$3"
shift 3
names=$(sed -n 's/^ *syncui::\([A-Za-z0-9_]*\)\(::\*\)\{0,1\};$/\1/p' "$map")
[ -n "$names" ] || { echo "TresselUI-def.sh: no names in $map" >&2; exit 1; }
# Each as it is mangled: its length, then the name.
alternatives=""
for n in $names; do
  alternatives="$alternatives${alternatives:+|}${#n}$n"
done
{
  echo "LIBRARY TresselUI.dll"
  echo "EXPORTS"
  "$nm" -g --defined-only "$@" | awk -v names="($alternatives)" '
    NF == 3 {
      name = $3; type = $2
      if (name !~ ("^_Z(ZN|ZNK|N|NK|T[VIS]N|T[hvc][^N]*NK?|GVN|GVZN)6syncui" names)) next
      if (type == "T") print "  " name
      else if (type ~ /^[DBRVS]$/) print "  " name " DATA"
    }' | sort -u
} > "$out.tmp"
mv "$out.tmp" "$out"
