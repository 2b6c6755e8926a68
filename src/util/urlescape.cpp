/*
 * Percent-encodes text one byte at a time for two URL components. escape walks the bytes and asks
 * keep whether each one stays as it is. A path segment keeps six sub-delimiters that a query value
 * escapes. In query mode a space becomes '+'. Every other byte becomes '%' followed by two
 * upper-case hex digits.
 */
#include "util/urlescape.h"

#include <cstdint>

namespace quorlen {
namespace {

enum class Component { PathSegment, Query };

bool keep(uint8_t c, Component mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return true;
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return mode == Component::PathSegment;
    default:
      return false;
  }
}

std::string escape(std::string_view s, Component mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Casting to unsigned makes bytes of 0x80 and above index kHex correctly: 0xC3 gives "%C3",
    // never a negative index.
    const auto c = static_cast<uint8_t>(ch);
    if (keep(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Component::Query) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

}  // namespace

std::string pathEscape(std::string_view s) { return escape(s, Component::PathSegment); }

std::string queryEscape(std::string_view s) { return escape(s, Component::Query); }

}  // namespace quorlen
