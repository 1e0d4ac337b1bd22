#!/usr/bin/python3
# Prints the contacts a SimPhone device folder holds as JSON, read with
# python3-vobject (quoted-printable allowed, as vCard 2.1 uses it): index ->
# {"version", "n": [family, given], "org", "note", "bday", "tel": [[types,
# value]...], "email": [...], "adr": [[types, street, city, code]...],
# "url": [...]}, in the card's order, from "<data class>.records" (one
# "<index>\t<escaped vCard>" per line).
import json
import sys

import vobject


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            i += 1
            c = {"n": "\n", "r": "\r", "t": "\t"}.get(text[i], text[i])
        out.append(c)
        i += 1
    return "".join(out)


def types(line):
    found = []
    for key, values in line.params.items():
        if key == "TYPE":
            found.extend(v.upper() for v in values)
        elif key not in ("CHARSET", "ENCODING", "VALUE"):
            found.append(key.upper())
    # vCard 2.1 bare types land under singletonparams.
    found.extend(v.upper() for v in getattr(line, "singletonparams", []))
    return sorted(set(found))


def main():
    cards = {}
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            key, _, value = line.partition("\t")
            if key == "reset" or key.startswith("+") or not value:
                continue
            card = vobject.readOne(unescape(value), allowQP=True)
            out = {"version": card.version.value if hasattr(card, "version") else ""}
            if hasattr(card, "n"):
                n = card.n.value
                out["n"] = [n.family, n.given]
            if hasattr(card, "org"):
                org = card.org.value
                out["org"] = org[0] if isinstance(org, list) else org
            if hasattr(card, "note"):
                out["note"] = card.note.value
            if hasattr(card, "bday"):
                out["bday"] = card.bday.value
            for name in ("tel", "email", "url"):
                out[name] = [[types(l), l.value] for l in card.contents.get(name, [])]
            out["adr"] = []
            for l in card.contents.get("adr", []):
                a = l.value
                out["adr"].append([types(l), a.street, a.city, a.code])
            cards[key] = out
    print(json.dumps(cards, sort_keys=True, ensure_ascii=False))


main()
