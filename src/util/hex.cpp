/*
 * Converts between bytes and lower-case hex text and parses base-16 numbers. Its errors name the
 * first bad character by its code and, when it is printable, show the character as well.
 */
#include "util/hex.h"

#include <cstdio>

namespace quorlen {
namespace {
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string invalidByte(char c) {
  char buf[64];
  unsigned char u = static_cast<unsigned char>(c);
  // Only printable ASCII is shown beside its code: 'g' gives "invalid byte: U+0067 'g'", while
  // byte 0x80 gives just "invalid byte: U+0080".
  if (u >= 0x20 && u < 0x7f)
    std::snprintf(buf, sizeof buf, "invalid byte: U+%04X '%c'", u, c);
  else
    std::snprintf(buf, sizeof buf, "invalid byte: U+%04X", u);
  return buf;
}
}  // namespace

std::string hexEncode(const uint8_t* data, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = d[data[i] >> 4];
    out[2 * i + 1] = d[data[i] & 15];
  }
  return out;
}

Result<std::vector<uint8_t>> hexDecode(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  size_t i = 0;
  // Each pair is checked left digit first, so the error names the earliest bad character.
  for (; i + 1 < s.size(); i += 2) {
    int a = digit(s[i]), b = digit(s[i + 1]);
    if (a < 0) return Error::New("encoding/hex: " + invalidByte(s[i]));
    if (b < 0) return Error::New("encoding/hex: " + invalidByte(s[i + 1]));
    out.push_back(static_cast<uint8_t>(a << 4 | b));
  }
  // A single leftover digit: a bad character there is reported before the odd length, so "abc"
  // gives the odd-length error but "abz" names 'z'.
  if (i < s.size()) {
    if (digit(s[i]) < 0) return Error::New("encoding/hex: " + invalidByte(s[i]));
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

std::vector<uint8_t> hexDecodePrefix(std::string_view s) {
  std::vector<uint8_t> out;
  // Stops at the first bad pair and drops an odd last digit: "12zz34" gives just {0x12}.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int a = digit(s[i]), b = digit(s[i + 1]);
    if (a < 0 || b < 0) break;
    out.push_back(static_cast<uint8_t>(a << 4 | b));
  }
  return out;
}

Result<uint64_t> parseHexU64(std::string_view s) {
  if (s.empty()) return Error::New("invalid hexadecimal number: empty text");
  uint64_t v = 0;
  for (char c : s) {
    int d = digit(c);
    if (d < 0) return Error::New("invalid hexadecimal number: " + invalidByte(c));
    // Checked before the shift. Once the top four bits are set, another digit would push them out.
    // Leading zeros cost nothing, but "1" followed by sixteen zeros fails on its last digit.
    if (v >> 60) return Error::New("invalid hexadecimal number: more than 64 bits");
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace quorlen
