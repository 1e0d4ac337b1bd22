#!/usr/bin/python3
"""Writes the corpus of malformed (and a few odd but valid) property lists
that plist_corpus_test reads. Run again after changing it; the files are
kept in the tree so the test needs nothing at run time."""
import os
import plistlib
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plist")


def bplist(objects, top=0, offset_size=None, ref_size=1, count=None, table_at=None, offsets=None):
    """objects: list of raw encoded objects (bytes)."""
    body = b"bplist00"
    offs = []
    for o in objects:
        offs.append(len(body))
        body += o
    if offsets is not None:
        offs = offsets
    at = len(body) if table_at is None else table_at
    size = offset_size or (1 if len(body) < 256 else 2)
    table = b"".join(o.to_bytes(size, "big") for o in offs)
    trailer = b"\0" * 6 + bytes([size, ref_size]) + struct.pack(">QQQ", len(objects) if count is None else count, top, at)
    return body + table + trailer


def write(name, data):
    # Names tell the reader what to expect: ok- reads, any- only must not
    # crash, everything else must be refused with an error.
    if not name.startswith(("ok-", "any-")):
        name = "bad-" + name
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    good = plistlib.dumps({"a": [1, 2.5, True, "x\u00e9", b"\x00\x01"], "b": {"c": "d"}}, fmt=plistlib.FMT_BINARY)
    # Binary: every truncation of a small valid file.
    for n in (0, 1, 7, 8, 9, 20, len(good) - 33, len(good) - 32, len(good) - 1):
        write("bin-truncated-%03d.bplist" % n, good[:n])
    write("bin-header-only.bplist", b"bplist00")
    write("bin-wrong-version.bplist", b"bplist99" + good[8:])
    write("bin-offset-size-0.bplist", bplist([b"\x08"], offset_size=None)[:-26] + b"\x00\x01" + struct.pack(">QQQ", 1, 0, 9))
    write("bin-offset-size-9.bplist", bplist([b"\x08"])[:-26] + b"\x09\x01" + struct.pack(">QQQ", 1, 0, 9))
    write("bin-ref-size-0.bplist", bplist([b"\xa1\x00", b"\x08"], ref_size=0))
    write("bin-huge-count.bplist", bplist([b"\x08"], count=2 ** 62))
    write("bin-top-out-of-range.bplist", bplist([b"\x08"], top=5))
    write("bin-table-past-end.bplist", bplist([b"\x08"], table_at=4000))
    write("bin-table-before-objects.bplist", bplist([b"\x08"], table_at=2))
    write("bin-offset-into-trailer.bplist", bplist([b"\x08"], offsets=[60]))
    write("bin-offset-zero.bplist", bplist([b"\x08"], offsets=[0]))
    write("bin-array-self.bplist", bplist([b"\xa1\x00"]))
    write("bin-array-cycle.bplist", bplist([b"\xa1\x01", b"\xa1\x00"]))
    write("bin-array-ref-out-of-range.bplist", bplist([b"\xa2\x00\x07"]))
    write("bin-array-count-overflow.bplist", bplist([b"\xaf\x13" + (2 ** 63 - 1).to_bytes(8, "big")]))
    write("bin-string-count-past-end.bplist", bplist([b"\x5f\x12\x7f\xff\xff\xff" + b"abc"]))
    write("bin-utf16-count-overflow.bplist", bplist([b"\x6f\x13" + (2 ** 63).to_bytes(8, "big")]))
    write("bin-utf8-invalid.bplist", bplist([b"\x73\xc3\x28\xff"]))
    write("bin-count-not-int.bplist", bplist([b"\x5f\x23" + b"\0" * 8]))
    write("bin-int-32-bytes.bplist", bplist([b"\x15" + b"\0" * 32]))
    write("bin-int-128-too-big.bplist", bplist([b"\x14" + b"\x01" + b"\0" * 15]))
    write("ok-bin-int-128-negative.bplist", bplist([b"\x14" + b"\xff" * 8 + b"\x80" + b"\0" * 7]))
    write("bin-real-2-bytes.bplist", bplist([b"\x21\x00\x00"]))
    write("bin-date-wrong-marker.bplist", bplist([b"\x32" + b"\0" * 8]))
    write("bin-dict-number-key.bplist", bplist([b"\xd1\x01\x02", b"\x10\x01", b"\x08"]))
    write("bin-dict-truncated-refs.bplist", bplist([b"\xdf\x10\x40\x01"]))
    write("bin-null.bplist", bplist([b"\x00"]))
    write("bin-fill.bplist", bplist([b"\x0f"]))
    write("bin-unknown-marker.bplist", bplist([b"\xe0"]))
    write("bin-uid-9-bytes.bplist", bplist([b"\x88" + b"\0" * 9]))
    # A long chain of arrays, each holding the next: deeper than any reader
    # should follow.
    objs = []
    n = 2000
    for i in range(n - 1):
        objs.append(b"\xa1" + (i + 1).to_bytes(2, "big"))
    objs.append(b"\x08")
    write("bin-deep-chain.bplist", bplist(objs, ref_size=2))
    # Valid but odd: a shared object referenced twice, an empty dictionary.
    write("ok-bin-shared.bplist", bplist([b"\xa2\x01\x01", b"\x51a"]))
    write("ok-bin-empty-dict.bplist", bplist([b"\xd0"]))
    write("ok-bin-utf8-string.bplist", bplist([b"\x72\xc3\xa9"]))

    # XML.
    xml = {
        "xml-empty.xml": b"",
        "xml-nul.xml": b"\x00\x00\x00\x00",
        "xml-unclosed.xml": b"<plist><dict><key>a</key><string>b</string>",
        "xml-mismatched.xml": b"<plist><array></dict></plist>",
        "any-xml-bad-entity.xml": b"<plist><string>&bogus;</string></plist>",
        "xml-bad-char-ref.xml": b"<plist><string>&#xFFFFFFFF;</string></plist>",
        "any-xml-entity-bomb.xml": b'<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;">]>'
                               b"<plist><string>&lol2;&lol2;</string></plist>",
        "any-xml-external-entity.xml": b'<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><plist><string>&e;</string></plist>',
        "xml-integer-huge.xml": b"<plist><integer>123456789012345678901234567890</integer></plist>",
        "xml-integer-empty.xml": b"<plist><integer></integer></plist>",
        "xml-integer-hex-bad.xml": b"<plist><integer>0xZZ</integer></plist>",
        "xml-real-text.xml": b"<plist><real>one</real></plist>",
        "xml-date-garbage.xml": b"<plist><date>2001-02-30T99:00:00Z</date></plist>",
        "xml-data-garbage.xml": b"<plist><data>@@@@</data></plist>",
        "xml-data-after-pad.xml": b"<plist><data>AA==AA</data></plist>",
        "xml-key-outside-dict.xml": b"<plist><array><key>a</key></array></plist>",
        "xml-dict-two-keys.xml": b"<plist><dict><key>a</key><key>b</key><string>c</string></dict></plist>",
        "xml-dict-value-first.xml": b"<plist><dict><string>v</string></dict></plist>",
        "xml-nested-in-string.xml": b"<plist><string><array/></string></plist>",
        "xml-two-roots.xml": b"<plist><true/></plist><plist><false/></plist>",
        "xml-plist-two-values.xml": b"<plist><true/><false/></plist>",
        "xml-unknown-tag.xml": b"<plist><float>1</float></plist>",
        "xml-invalid-utf8.xml": b"<plist><string>\xc3\x28</string></plist>",
        "any-xml-latin1-declared.xml": b'<?xml version="1.0" encoding="ISO-8859-1"?><plist><string>caf\xe9</string></plist>',
        "any-xml-utf16-bom.xml": "\ufeff<plist><string>\u00e9t\u00e9</string></plist>".encode("utf-16-le"),
        "xml-deep.xml": b"<plist>" + b"<array>" * 2000 + b"</array>" * 2000 + b"</plist>",
        "xml-deep-unclosed.xml": b"<plist>" + b"<dict><key>k</key>" * 2000,
        "ok-xml-cdata.xml": b"<plist><string><![CDATA[a<b>&c]]></string></plist>",
        "ok-xml-no-plist-element.xml": b"<dict><key>a</key><integer>-0x10</integer></dict>",
        "ok-xml-whitespace.xml": b"<plist>\n  <array>\n    <string>  spaced  </string>\n  </array>\n</plist>",
    }
    for name, data in xml.items():
        write(name, data)


if __name__ == "__main__":
    main()
