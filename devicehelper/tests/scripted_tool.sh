#!/bin/sh
# Stands in for the sync tool: writes its arguments one a line, posts the
# notifications of SCRIPTED_TOOL_SCRIPT (lines "NAME|OBJECT|USERINFO-PLIST",
# "-" for none) through the note poster, then ends as SCRIPTED_TOOL_END says
# ("crash" kills itself, else the exit code).
printf '%s\n' "$@" > "$SCRIPTED_TOOL_ARGS"
if [ -n "$SCRIPTED_TOOL_SCRIPT" ]; then
  while IFS='|' read -r name object info; do
    "$NOTE_POSTER" "$name" "$object" "$info"
  done < "$SCRIPTED_TOOL_SCRIPT"
fi
if [ "$SCRIPTED_TOOL_END" = crash ]; then kill -9 $$; fi
exit "${SCRIPTED_TOOL_END:-0}"
