#pragma once
// Character tables compiled into the program (made by scripts/gen-unicode-tables.py).
#include <span>

namespace quorlen {

struct RuneRange {
  char32_t lo;  // inclusive
  char32_t hi;  // inclusive
};

// Code points a Go 1.19 program treats as printable (Unicode 13.0.0 categories
// L, M, N, P, S, plus U+0020): sorted, disjoint and not adjacent.
std::span<const RuneRange> printableRanges();

}  // namespace quorlen
