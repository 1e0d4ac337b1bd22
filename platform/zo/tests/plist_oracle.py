#!/usr/bin/python3
"""Oracle for the property-list tests, on Debian's plistlib.

  plist_oracle.py write xml|binary OUT   writes the reference document
  plist_oracle.py check IN               reads IN and compares it with the
                                         reference, types included
"""
import datetime
import plistlib
import sys


def reference():
    return {
        "text": "hello",
        "unicode": "A\u00e7\u00e3o \u65e5\u672c \U0001F600",
        "empty_text": "",
        "markup": "a&b<c>d \"q\" 'a'",
        "int_small": 1,
        "zero": 0,
        "int_neg": -1,
        "int_255": 255,
        "int_256": 256,
        "int_65536": 65536,
        "int_4g": 2 ** 32,
        "int_max": 2 ** 63 - 1,
        "int_min": -(2 ** 63),
        "uint_max": 2 ** 64 - 1,
        "uint_above_int": 2 ** 63,
        "bool_true": True,
        "bool_false": False,
        "real": 3.25,
        "real_neg": -0.5,
        "real_big": 1e300,
        "real_tiny": 5e-324,
        "real_third": 1.0 / 3.0,
        "real_whole": 2.0,
        "date_ref": datetime.datetime(2001, 1, 1, 0, 0, 0),
        "date_moon": datetime.datetime(1969, 7, 20, 20, 17, 40),
        "date_2038": datetime.datetime(2038, 1, 19, 3, 14, 8),
        "data": b"\x00\x01\xfe\xff",
        "data_long": bytes(range(256)) * 3,
        "empty_data": b"",
        "empty_array": [],
        "empty_dict": {},
        "nested": [{"a": [1, [2, [3, {"deep": True, "\u00e9": "\u00e9"}]]]}, "x" * 100, list(range(20))],
        "long_unicode": "\u00e9" * 40,
    }


def strict_equal(a, b, where="root"):
    if type(a) is not type(b):
        return "%s: type %s != %s" % (where, type(a).__name__, type(b).__name__)
    if isinstance(a, dict):
        if set(a) != set(b):
            return "%s: keys %r != %r" % (where, sorted(a), sorted(b))
        for k in a:
            r = strict_equal(a[k], b[k], where + "." + k)
            if r:
                return r
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return "%s: length %d != %d" % (where, len(a), len(b))
        for i, (x, y) in enumerate(zip(a, b)):
            r = strict_equal(x, y, "%s[%d]" % (where, i))
            if r:
                return r
        return None
    if a != b:
        return "%s: %r != %r" % (where, a, b)
    return None


def main():
    if sys.argv[1] == "write":
        fmt = plistlib.FMT_XML if sys.argv[2] == "xml" else plistlib.FMT_BINARY
        with open(sys.argv[3], "wb") as f:
            plistlib.dump(reference(), f, fmt=fmt)
        return 0
    if sys.argv[1] == "check":
        with open(sys.argv[2], "rb") as f:
            loaded = plistlib.load(f)
        diff = strict_equal(reference(), loaded)
        print(diff or "OK")
        return 0 if diff is None else 1
    if sys.argv[1] == "load":
        # Prints what plistlib makes of a file, for failure messages.
        with open(sys.argv[2], "rb") as f:
            print(repr(plistlib.load(f)))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
