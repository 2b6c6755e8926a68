#!/usr/bin/env python3
"""Writes src/util/unicode_tables.cpp: the code points a Go 1.19 program's
strconv.Quote leaves unescaped (Unicode 13.0.0 categories L, M, N, P, S and
U+0020), as sorted inclusive ranges.

Input is the Debian package unicode-data (a later Unicode version); code points
assigned after 13.0 are dropped by their DerivedAge.

    apt-get install -y unicode-data
    scripts/gen-unicode-tables.py > src/util/unicode_tables.cpp
"""
import sys

UCD = "/usr/share/unicode"
MAX_AGE = (13, 0)
PRINT_CATEGORIES = ("L", "M", "N", "P", "S")


def read_ages(path):
    ages = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cps, age = (p.strip() for p in line.split(";"))
            lo, _, hi = cps.partition("..")
            lo = int(lo, 16)
            hi = int(hi, 16) if hi else lo
            age = tuple(int(x) for x in age.split("."))
            for cp in range(lo, hi + 1):
                ages[cp] = age
    return ages


def read_categories(path):
    cats = {}
    first = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            cp, name, cat = int(fields[0], 16), fields[1], fields[2]
            if name.endswith(", First>"):
                first = cp
                continue
            if name.endswith(", Last>"):
                for c in range(first, cp + 1):
                    cats[c] = cat
                first = None
                continue
            cats[cp] = cat
    return cats


def printable(cp, cats, ages):
    if cp == 0x20:
        return True
    cat = cats.get(cp)
    age = ages.get(cp)
    return cat is not None and age is not None and age <= MAX_AGE and cat.startswith(PRINT_CATEGORIES)


def ranges(cats, ages):
    out = []
    for cp in range(0x110000):
        if not printable(cp, cats, ages):
            continue
        if out and out[-1][1] == cp - 1:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return out


def main():
    ages = read_ages(f"{UCD}/DerivedAge.txt")
    cats = read_categories(f"{UCD}/UnicodeData.txt")
    rs = ranges(cats, ages)
    w = sys.stdout.write
    w("// Generated (do not edit): scripts/gen-unicode-tables.py > src/util/unicode_tables.cpp, from Debian unicode-data.\n")
    w('#include "util/unicode_tables.h"\n\n')
    w("namespace quorlen {\n")
    w("namespace {\n")
    w("constexpr RuneRange kPrintable[] = {\n")
    for i in range(0, len(rs), 5):
        w("   " + "".join(f" {{0x{lo:05x}, 0x{hi:05x}}}," for lo, hi in rs[i:i + 5]) + "\n")
    w("};\n")
    w("}  // namespace\n\n")
    w("std::span<const RuneRange> printableRanges() { return kPrintable; }\n\n")
    w("}  // namespace quorlen\n")


if __name__ == "__main__":
    main()
