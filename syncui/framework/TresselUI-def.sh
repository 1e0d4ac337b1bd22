#!/bin/sh
# Writes the export file of TresselUI.dll, read from the library's parts:
# the classes it offers the UI host (their members, static locals, vtables,
# type info and thunks), the bases and protocols they are declared through,
# and the two notification names; data is marked DATA so that importers
# reach it, not a jump. Nothing else it holds leaves the library.
#   TresselUI-def.sh <out.def> <nm> <static library>...
set -eu
out="$1"
nm="$2"
shift 2
names="AirbagDetailModel ClientObject ClientsModel ConflictCollection ConflictsModel DataClassObject
  DefaultUIHelper HarloConcreteUIHelperProxy HarloConcreteUIManager HarloRelativeDateFormatter
  HarloUIHelperProxy HarloUIManager MutableFaultingArray HarloUIHelper HarloUIManaging HarloServerUIHandling
  HarloDCAShowingNotification HarloDCAClearedNotification"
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
