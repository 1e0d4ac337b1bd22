#!/usr/bin/python3
# Prints a data-class store file as JSON: every key of its kvstore table
# with its value decoded from the keyed archive, read with sqlite3 and
# plistlib only (nothing of the conduit's own code).
import json
import plistlib
import sqlite3
import sys


def decode(archive):
    top = plistlib.loads(archive)
    objects = top["$objects"]

    def value(ref):
        o = objects[ref.data if isinstance(ref, plistlib.UID) else ref]
        if isinstance(o, dict) and "$class" in o:
            name = objects[o["$class"].data]["$classname"]
            if name.endswith("Dictionary"):
                return {value(k): value(v) for k, v in zip(o["ZO.keys"], o["ZO.objects"])}
            if name.endswith("Array"):
                return [value(v) for v in o["ZO.objects"]]
            if name.endswith("Set"):
                return sorted(value(v) for v in o["ZO.objects"])
            if name == "ZoMutableString":
                return o["ZO.string"]
            if name == "ZoNull":
                return None
            return {"class": name}
        if isinstance(o, bytes):
            return o.decode("utf-8", "replace")
        return o

    return value(top["$top"]["root"])


def main():
    connection = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
    out = {}
    for key, blob in connection.execute("SELECT key, value FROM kvstore"):
        try:
            out[key] = decode(blob)
        except Exception as e:  # an unreadable value shows as such
            out[key] = {"unreadable": str(e)}
    print(json.dumps(out, sort_keys=True, ensure_ascii=False))


main()
