#!/bin/sh
# Writes the export file of HarloConduit.dll: what HarloConduit.map exports on
# ELF systems, read from the parts' symbols. The conduit's namespaces
# (functions, data, static locals, and their classes' vtables, type info and
# thunks); data is marked DATA so that importers reach it, not a jump.
#   HarloConduit-def.sh <out.def> <nm> <static library>...
set -eu
out="$1"
nm="$2"
shift 2
spaces='(4base|5async|8services|7calcore|7formats|6engine|7shaping)'
{
  echo "LIBRARY HarloConduit.dll"
  echo "EXPORTS"
  "$nm" -g --defined-only "$@" | awk -v spaces="$spaces" '
    NF == 3 {
      name = $3; type = $2
      if (name !~ ("^_Z(ZN|ZNK|N|NK|T[VIS]N|T[hvc][^N]*NK?|GVN|GVZN)" spaces)) next
      if (type == "T") print "  " name
      else if (type ~ /^[DBRVS]$/) print "  " name " DATA"
    }' | sort -u
} > "$out.tmp"
mv "$out.tmp" "$out"
