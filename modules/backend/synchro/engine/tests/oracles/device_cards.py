#!/usr/bin/python3
# Prints the contacts a SimPhone device folder holds as JSON, read with
# python3-vobject: index -> [first name, last name], from the data-class
# file "<data class>.records" (one "<index>\t<escaped vCard>" per line).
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


def main():
    cards = {}
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            key, _, value = line.partition("\t")
            if key == "reset" or key.startswith("+"):
                continue
            card = vobject.readOne(unescape(value))
            n = card.n.value
            cards[key] = [n.given, n.family]
    print(json.dumps(cards, sort_keys=True, ensure_ascii=False))


main()
