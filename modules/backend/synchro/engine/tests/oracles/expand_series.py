"""Occurrences of recurring events by python3-dateutil.

Reads JSON from standard input: {"left": epoch, "right": epoch, "series":
[{"summary", "start" ("YYYYMMDDTHHMMSS" wall clock, or "YYYYMMDD" for a
day), "zone", "rule" (iCalendar RRULE value), "except" (starts like
"start"), "exceptDays" (YYYYMMDD: no
occurrence on that day of the series' zone)}]}. Prints "summary<TAB>start" per occurrence whose start lies in
[left, right): timed ones as the wall clock of "shown" (a zone name, or
"UTC" with a Z), days as YYYYMMDD (a day counts at its 12:00 GMT).
"""
import json
import sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

from dateutil.rrule import rrulestr

data = json.load(sys.stdin)
shown = data["shown"]
out = []
for s in data["series"]:
    day = len(s["start"]) == 8
    if day:
        zone = timezone.utc
        parse = lambda t: datetime.strptime(t, "%Y%m%d").replace(hour=12, tzinfo=zone)
    else:
        zone = ZoneInfo(s["zone"])
        parse = lambda t: datetime.strptime(t, "%Y%m%dT%H%M%S").replace(tzinfo=zone)
    start = parse(s["start"])
    skipped = {parse(t) for t in s.get("except", [])}
    skippedDays = set(s.get("exceptDays", []))
    for when in rrulestr(s["rule"], dtstart=start):
        epoch = when.timestamp()
        if epoch >= data["right"]:
            break
        if epoch < data["left"] or when in skipped or when.strftime("%Y%m%d") in skippedDays:
            continue
        if day:
            text = when.strftime("%Y%m%d")
        elif shown == "UTC":
            text = when.astimezone(timezone.utc).strftime("%Y%m%dT%H%M%SZ")
        else:
            text = when.astimezone(ZoneInfo(shown)).strftime("%Y%m%dT%H%M%S")
        out.append(s["summary"] + "\t" + text)
for line in sorted(out):
    print(line)
