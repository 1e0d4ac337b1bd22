#!/usr/bin/python3
# Prints the contacts a SimPhone device folder holds as JSON, read with
# python3-vobject, from the data-class file "<data class>.records" (one
# "<index>\t<escaped vCard>" per line): index -> [first name, last name],
# or with --full index -> {"n": [first, last], "org", "note", "title",
# "tel": [[types, value]...], "email": [[types, value]...]} (types sorted,
# joined by ";").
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
    found = list(line.singletonparams)
    for name, values in line.params.items():
        if name.upper() == "TYPE":
            found.extend(values)
        elif name.upper() not in ("CHARSET", "ENCODING"):
            found.append(name)
    return ";".join(sorted(t.upper() for t in found))


def text(card, name):
    line = card.contents.get(name)
    if not line:
        return None
    value = line[0].value
    if isinstance(value, list):
        value = ";".join(value)
    return value


def full(card):
    n = card.n.value
    return {
        "n": [n.given, n.family],
        "org": text(card, "org"),
        "note": text(card, "note"),
        "title": text(card, "title"),
        "tel": [[types(line), line.value] for line in card.contents.get("tel", [])],
        "email": [[types(line), line.value] for line in card.contents.get("email", [])],
    }


def main():
    cards = {}
    whole = "--full" in sys.argv[2:]
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            key, _, value = line.partition("\t")
            if key == "reset" or key.startswith("+"):
                continue
            card = vobject.readOne(unescape(value))
            if whole:
                cards[key] = full(card)
            else:
                n = card.n.value
                cards[key] = [n.given, n.family]
    print(json.dumps(cards, sort_keys=True, ensure_ascii=False))


main()
