#!/usr/bin/python3
"""Cases for the text tests, with the answers of Python's codecs and
urllib.parse.quote. One case per line:

  ENC <encoding> <text as UTF-16BE hex> <bytes hex | ERR>
  DEC <encoding> <bytes hex> <text as UTF-16BE hex | ERR>
  QUOTE <safe characters as hex> <character code> <quoted text>
"""
import codecs
import urllib.parse

# UTF-16 carries any code unit, lone surrogates included (only UTF-8 is
# strict about them).
SURROGATES_PASS = {"utf-16-be", "utf-16-le"}

# Windows reads the five bytes that cp1252 leaves unassigned (0x81, 0x8D,
# 0x8F, 0x90, 0x9D) as the C1 controls of the same value, and writes those
# controls back as the bytes; so does the text class.
CP1252_HOLES = {0x81, 0x8D, 0x8F, 0x90, 0x9D}


def cp1252_holes(err):
    if isinstance(err, UnicodeDecodeError):
        b = err.object[err.start]
        if b in CP1252_HOLES:
            return chr(b), err.start + 1
    if isinstance(err, UnicodeEncodeError):
        c = ord(err.object[err.start])
        if c in CP1252_HOLES:
            return bytes([c]), err.start + 1
    raise err


codecs.register_error("cp1252holes", cp1252_holes)


def errors_for(enc):
    if enc in SURROGATES_PASS:
        return "surrogatepass"
    if enc == "cp1252":
        return "cp1252holes"
    return "strict"

ENCODINGS = ["ascii", "utf-8", "utf-16-be", "utf-16-le", "latin-1", "cp1252"]

TEXTS = [
    "", "plain ASCII text", "caf\u00e9", "A\u20ac", "\u00ff\u0100", "\u65e5\u672c\u8a9e",
    "\U0001F600 smile", "\ud800 lone", "tail \udc00", "\u201cquotes\u201d", "tab\tnew\nline",
    "\u00c4\u00e4\u00d6\u00f6\u00dc\u00fc\u00df", "\u0152\u0153\u0160\u0161\u0178", "\x00nul", "\x7f\x80\x9f",
    "\u2122\u00ae\u00a9", "e\u0301", "\x81\x8d\x8f\x90\x9d", "\uf8ff",
]

BYTES = [
    b"", b"hello", b"caf\xc3\xa9", b"\xc3\x28", b"\xe2\x82", b"\xf0\x9f\x98\x80", b"\xed\xa0\x80",
    b"\xc0\xaf", b"\xe0\x80\xaf", b"\xf4\x90\x80\x80", b"\xff\xfe", b"\x80\x81\x8d\x9d\xdb", b"\x00\x41",
    b"\x41\x00\x42", b"\xd8\x3d\xde\x00", b"\xef\xbb\xbfbom", bytes(range(0x20, 0x7f)), bytes(range(0x80, 0x100)),
]


def u16(s):
    return s.encode("utf-16-be", "surrogatepass").hex()


def main():
    for enc in ENCODINGS:
        for t in TEXTS:
            try:
                out = t.encode(enc, errors_for(enc)).hex()
            except UnicodeError:
                out = "ERR"
            print("ENC", enc, u16(t) or "-", out or "-")
        for b in BYTES:
            try:
                out = u16(b.decode(enc, errors_for(enc)))
            except UnicodeError:
                out = "ERR"
            print("DEC", enc, b.hex() or "-", out or "-")
    for safe in ["", "/", "!#$&'()*+,/:;=?@"]:
        for code in range(128):
            print("QUOTE", safe.encode().hex() or "-", code, urllib.parse.quote(chr(code), safe=safe))


if __name__ == "__main__":
    main()
