#!/bin/sh
# Writes the export file of TresselUI.dll: what TresselUI.map exports on ELF
# systems, read from the library's parts: the syncui namespace (functions,
# data, static locals, and its classes' vtables, type info and thunks); data
# is marked DATA so that importers reach it, not a jump.
#   TresselUI-def.sh <out.def> <nm> <static library>...
set -eu
out="$1"
nm="$2"
shift 2
{
  echo "LIBRARY TresselUI.dll"
  echo "EXPORTS"
  "$nm" -g --defined-only "$@" | awk '
    NF == 3 {
      name = $3; type = $2
      if (name !~ "^_Z(ZN|ZNK|N|NK|T[VIS]N|T[hvc][^N]*NK?|GVN|GVZN)6syncui") next
      if (type == "T") print "  " name
      else if (type ~ /^[DBRVS]$/) print "  " name " DATA"
    }' | sort -u
} > "$out.tmp"
mv "$out.tmp" "$out"
