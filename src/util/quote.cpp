#include "util/quote.h"

#include <algorithm>
#include <cstdint>

#include "util/unicode_tables.h"

namespace quorlen {
namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Decoded {
  char32_t rune;
  size_t width;  // 0: the first byte does not start a valid sequence
};

// One UTF-8 sequence at the start of s, with the strictness of Go's
// utf8.DecodeRune: no overlong forms, no surrogates, nothing above U+10FFFF.
// A failure consumes a single byte, so a broken sequence's bytes are shown one
// by one.
Decoded decodeRune(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = byte(0);
  size_t n;
  uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return {0, 0};
  }
  if (s.size() < n) return {0, 0};
  const uint8_t b1 = byte(1);
  if (b1 < lo || b1 > hi) return {0, 0};
  char32_t r = (b0 & (0xff >> (n + 1)));
  r = (r << 6) | (b1 & 0x3f);
  for (size_t i = 2; i < n; ++i) {
    const uint8_t b = byte(i);
    if (b < 0x80 || b > 0xbf) return {0, 0};
    r = (r << 6) | (b & 0x3f);
  }
  return {r, n};
}

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xf]);
}

void appendRune(std::string& out, std::string_view bytes, char32_t r) {
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (isPrintableRune(r)) {
    out.append(bytes);
    return;
  }
  switch (r) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7f) {
    out.append("\\x");
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out.append("\\u");
    appendHex(out, r, 4);
  } else {
    out.append("\\U");
    appendHex(out, r, 8);
  }
}

}  // namespace

bool isPrintableRune(char32_t r) {
  const auto ranges = printableRanges();
  // The first range that ends at or after r; r is printable when it also starts at or before r.
  auto it = std::lower_bound(ranges.begin(), ranges.end(), r,
                             [](const RuneRange& range, char32_t v) { return range.hi < v; });
  return it != ranges.end() && it->lo <= r;
}

std::string quoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const std::string_view rest = s.substr(i);
    const auto b0 = static_cast<uint8_t>(rest[0]);
    if (b0 < 0x80) {
      appendRune(out, rest.substr(0, 1), b0);
      ++i;
      continue;
    }
    const Decoded d = decodeRune(rest);
    if (d.width == 0) {
      out.append("\\x");
      appendHex(out, b0, 2);
      ++i;
      continue;
    }
    appendRune(out, rest.substr(0, d.width), d.rune);
    i += d.width;
  }
  out.push_back('"');
  return out;
}

}  // namespace quorlen
