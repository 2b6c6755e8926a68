/*
 * Percent-encodes outside text for service URLs and checks URLs bound for the browser; the three
 * functions work independently, sharing only a byte test and a prefix match that folds ASCII case.
 */
#include "control/endpoints_urls.h"

#include "util/urlescape.h"

namespace quorlen {

namespace {

bool unsafeInURL(unsigned char c) { return c <= 0x20 || c >= 0x7F || c == '#'; }

// Only `s` is folded, so `prefix` must already be lowercase.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string escapeRawQuery(std::string_view rawQuery) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(rawQuery.size());
  for (char ch : rawQuery) {
    auto c = static_cast<unsigned char>(ch);
    if (unsafeInURL(c)) {
      out += '%';
      // High nibble then low: a space (0x20) becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string roomSegment(std::string_view id) {
  // Only these exact ids are special; "..." goes through pathEscape like any other id.
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  return pathEscape(id);
}

bool isBrowserURL(std::string_view url) {
  std::string_view rest;
  if (startsWithFold(url, "https://")) {
    rest = url.substr(8);
  } else if (startsWithFold(url, "http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  // A host must follow the scheme: "http:///x" and "http://?x" name none.
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  // Scans the whole URL, scheme included; bytes from 0x80 on pass here.
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace quorlen
