"""Writes engine/elementary_tables.h: the tables of engine/elementary.h, each value a pair of
doubles (hi + lo) within 2^-106 of the exact value, computed with 60 decimal digits (the sines
and cosines from their series).

    python3 engine/tools/elementary_tables.py > engine/elementary_tables.h
"""

from decimal import Decimal, getcontext

getcontext().prec = 60
LN2 = Decimal(2).ln()


def series(x, first, power):
    """sin x (first = x, power = 1) or cos x (first = 1, power = 0) to 60 digits."""
    total = term = first
    n = 1
    while abs(term) > Decimal(10) ** -62:
        term = -term * x * x / ((2 * n - 1 + power) * (2 * n + power))
        total += term
        n += 1
    return total


def pair(value):
    hi = float(value)
    return hi, float(value - Decimal(hi))


def row(value, comment):
    hi, lo = pair(value)
    return f"    {{{hi.hex()}, {lo.hex()}}},  // {comment}"


def halves(a):
    """a as the two 26-bit halves of engine/elementary.h's split(), computed alike."""
    c = 134217729.0 * a
    hi = c - (c - a)
    return hi, a - hi


def split_row(value):
    """A pair (hi + lo) and the halves of its hi."""
    hi, lo = pair(value)
    big, small = halves(hi)
    return f"    {{{hi.hex()}, {lo.hex()}, {big.hex()}, {small.hex()}}},"


def main():
    print("#pragma once")
    print("// Written by engine/tools/elementary_tables.py; edit that script, not this file.")
    print("namespace corvane::elementary::detail {")
    print()
    print("struct TablePair {")
    print("  double hi, lo;")
    print("};")
    print()
    print("// A value hi + lo, and hi as the halves big + small of split().")
    print("struct SplitPair {")
    print("  double hi, lo, big, small;")
    print("};")
    print()
    print("// 2^(j/64), j = 0..63.")
    print("inline constexpr SplitPair kExp2Table[64] = {")
    for j in range(64):
        print(split_row((Decimal(j) / 64 * LN2).exp()))
    print("};")
    print()
    print(f"// For j = {LOG_FIRST}..{LOG_LAST}: v, the double nearest to 128/j, as its halves,")
    print("// -ln v and -log10 v as pairs.")
    print("struct LogRow {")
    print("  double big, small, hi, lo, hi10, lo10;")
    print("};")
    print(f"inline constexpr int kLogTableFirst = {LOG_FIRST};")
    print(f"inline constexpr LogRow kLogTable[{LOG_LAST - LOG_FIRST + 1}] = {{")
    for j in range(LOG_FIRST, LOG_LAST + 1):
        v = 128.0 / j
        big, small = halves(v)
        hi, lo = pair(-Decimal(v).ln())
        hi10, lo10 = pair(-Decimal(v).ln() / Decimal(10).ln())
        print(f"    {{{big.hex()}, {small.hex()}, {hi.hex()}, {lo.hex()},")
        print(f"     {hi10.hex()}, {lo10.hex()}}},")
    print("};")
    print()
    print(f"// sin(j/64) and cos(j/64), j = 0..{TRIG_LAST}.")
    print(f"inline constexpr TablePair kSinTable[{TRIG_LAST + 1}] = {{")
    for j in range(TRIG_LAST + 1):
        print(row(series(Decimal(j) / 64, Decimal(j) / 64, 1), f"sin({j}/64)"))
    print("};")
    print(f"inline constexpr TablePair kCosTable[{TRIG_LAST + 1}] = {{")
    for j in range(TRIG_LAST + 1):
        print(row(series(Decimal(j) / 64, Decimal(1), 0), f"cos({j}/64)"))
    print("};")
    print()
    print("}  // namespace corvane::elementary::detail")


LOG_FIRST, LOG_LAST = 90, 182  # m * 128 rounded, for m in [sqrt(1/2), sqrt(2)), and a margin
TRIG_LAST = 51  # |r| * 64 rounded, for |r| <= pi/4, and a margin

if __name__ == "__main__":
    main()
