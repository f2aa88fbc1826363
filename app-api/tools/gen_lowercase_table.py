#!/usr/bin/env python3
"""Prints the lower-case table of app-api/src/handlers/lowercase.cpp.

Reads the Unicode Character Database as Debian's unicode-data package
installs it (apt-get install unicode-data), or the UnicodeData.txt given as
the only argument:

    app-api/tools/gen_lowercase_table.py > /tmp/table.inc

and the printed initialiser replaces the body of kLowerRanges.

Every code point whose simple lower-case mapping (field 13 of
UnicodeData.txt) is another character is taken, except U+0130, whose full
mapping is two characters ("i" U+0307) and which lowercase.cpp maps by
itself. Consecutive mappings with the same delta are joined into one range
when their code points are 1 apart, or 2 apart (upper and lower case
alternate in many blocks), so the table stays small and is searched by
binary search.
"""
import sys

DEFAULT_SOURCE = "/usr/share/unicode/UnicodeData.txt"
SPECIAL = {0x0130}  # one-to-many: handled in lowercase.cpp


def mappings(path):
    pairs = {}
    with open(path, encoding="utf-8") as data:
        for line in data:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 14 or not fields[13]:
                continue
            code, lower = int(fields[0], 16), int(fields[13], 16)
            if code != lower and code not in SPECIAL:
                pairs[code] = lower
    return sorted(pairs.items())


def ranges(pairs):
    """(first, last, delta, stride) runs, greedily joined in code point order."""
    out = []
    for code, lower in pairs:
        delta = lower - code
        if out:
            first, last, run_delta, stride = out[-1]
            step = code - last
            if run_delta == delta and (step == stride or (first == last and step in (1, 2))):
                out[-1] = (first, code, delta, step)
                continue
        out.append((code, code, delta, 1))
    return out


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_SOURCE
    pairs = mappings(source)
    table = ranges(pairs)
    cells = [f"{{0x{first:04X}, 0x{last:04X}, {delta}, {stride}}}," for first, last, delta, stride in table]
    line = "   "
    for cell in cells:
        if len(line) + 1 + len(cell) > 120:
            print(line)
            line = "   "
        line += " " + cell
    print(line)
    print(f"// {len(pairs)} mappings in {len(table)} ranges", file=sys.stderr)


if __name__ == "__main__":
    main()
