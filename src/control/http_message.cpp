/*
 * Implements header lookup, target splitting and the plain error reply for the control API's
 * message types; every header-name comparison goes through equalFold.
 */
#include "control/http_message.h"

#include <algorithm>

namespace quorlen {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns the first match in list order, as a pointer into the list that a later change to the
// list can invalidate.
const std::string* findHeader(const HeaderList& list, std::string_view name) {
  for (const auto& [k, v] : list) {
    if (equalFold(k, name)) return &v;
  }
  return nullptr;
}

}  // namespace

// Folds only ASCII letters; any other byte must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

void ControlRequest::setTarget(std::string_view t) {
  target.assign(t);
  authority.clear();
  std::string_view rest = t;
  // Absolute form ("http://127.0.0.1:8080/api/state"), which proxies send:
  // the authority is kept so the guard can check it as it checks Host.
  if (!rest.starts_with('/')) {
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos && scheme > 0) {
      rest.remove_prefix(scheme + 3);
      size_t end = rest.find_first_of("/?");
      authority.assign(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
  }
  size_t q = rest.find('?');
  path.assign(rest.substr(0, q));
  // A target with no '?' and one ending in '?' both give an empty rawQuery.
  rawQuery.assign(q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1));
}

const std::string* ControlRequest::header(std::string_view name) const { return findHeader(headers, name); }

size_t ControlRequest::headerCount(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); }));
}

void ControlResponse::setHeader(std::string_view name, std::string value) {
  // Erase then append, so a replaced header moves to the end of the list.
  std::erase_if(headers, [&](const auto& h) { return equalFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

const std::string* ControlResponse::header(std::string_view name) const { return findHeader(headers, name); }

ControlResponse plainError(int status, std::string_view text) {
  ControlResponse r;
  r.status = status;
  r.setHeader("Content-Type", "text/plain; charset=utf-8");
  r.setHeader("X-Content-Type-Options", "nosniff");
  r.body.assign(text);
  r.body += '\n';
  return r;
}

}  // namespace quorlen
