"""The framework stand-in's events as Python reads its truth file.

Prints one line per event, sorted: summary, start, exception dates, original
date, main event's summary, calendar title, detached events' summaries and
the rule's frequency, tab separated. Dates are "YYYYMMDDTHHMMSS zone", the
wall clock in the date's own zone, decoded from the keyed archives the
stand-in keeps.
"""
import plistlib
import sqlite3
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

REFERENCE = datetime(2001, 1, 1, tzinfo=timezone.utc)


def date(value):
    archive = plistlib.loads(value["com.ostrel.tressel.archived"])
    objects = archive["$objects"]
    root = objects[archive["$top"]["root"].data]
    seconds = root["ZO.time"]
    zone = objects[objects[root["ZO.timeZone"].data]["ZO.name"].data]
    when = (REFERENCE + timedelta(seconds=seconds)).astimezone(ZoneInfo(zone))
    return when.strftime("%Y%m%dT%H%M%S") + " " + zone


def dates(value):
    if value is None:
        return ""
    if isinstance(value, list):
        return ",".join(sorted(date(v) for v in value))
    return date(value)


def listed(value):
    if value is None:
        return []
    return value if isinstance(value, list) else [value]


con = sqlite3.connect(sys.argv[1])
records = {rid: plistlib.loads(blob) for rid, blob in con.execute("SELECT id, record FROM records")}
lines = []
for rid, r in records.items():
    if r.get("com.ostrel.tressel.entityname") != "com.ostrel.calendars.Event":
        continue
    main = [records[m].get("summary", "?") if m in records else "<gone>" for m in listed(r.get("main event"))]
    calendar = [records[c].get("title", "?") if c in records else "<gone>" for c in listed(r.get("calendar"))]
    detached = sorted(records[d].get("summary", "?") if d in records else "<gone>" for d in listed(r.get("detached events")))
    rules = [records[x].get("frequency", "?") if x in records else "<gone>" for x in listed(r.get("recurrences"))]
    lines.append("\t".join([r.get("summary", ""), dates(r.get("start date")), dates(r.get("exception dates")),
                            dates(r.get("original date")), ",".join(main), ",".join(calendar), ",".join(detached),
                            ",".join(rules)]))
for line in sorted(lines):
    print(line)
