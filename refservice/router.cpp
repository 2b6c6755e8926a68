/*
 * Matches requests to routes by method and slash-separated path, where a "{}" segment captures one
 * percent-decoded value, and decodes query strings. The Router tries routes in order, answers with
 * the first match of both path and method, and otherwise answers 405 with an Allow list, or 404.
 */
#include "refservice/router.h"

#include "refservice/reply.h"

namespace quorlen::refsvc {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty segments are kept: "/a/b" gives "", "a", "b" and "/a/" gives "", "a", "", so a trailing
// slash changes the count and fails a match.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool match(std::string_view pattern, std::string_view path, Params& params) {
  auto ps = split(pattern);
  auto xs = split(path);
  if (ps.size() != xs.size()) return false;
  params.clear();
  for (size_t i = 0; i < ps.size(); ++i) {
    if (ps[i] == "{}") {
      std::string v;
      // A "{}" segment must be non-empty and well escaped; a '+' stays a plus in a path.
      if (xs[i].empty() || !unescape(xs[i], false, v)) return false;
      params.push_back(std::move(v));
    } else if (ps[i] != xs[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool unescape(std::string_view in, bool query, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // A '%' needs two hex digits after it; "%4" at the end or "%zz" fails the whole value.
      if (i + 2 >= in.size()) return false;
      int a = hexDigit(in[i + 1]), b = hexDigit(in[i + 2]);
      if (a < 0 || b < 0) return false;
      out.push_back(static_cast<char>(a << 4 | b));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::string queryParam(std::string_view query, std::string_view name, bool* present) {
  if (present) *present = false;
  size_t i = 0;
  while (i <= query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view pair = query.substr(i, j - i);
    size_t eq = pair.find('=');
    std::string key, val;
    if (unescape(pair.substr(0, eq), true, key) && key == name) {
      // A key with no '=' counts as present with an empty value; a value with a bad escape gives
      // "" and leaves present false.
      if (eq == std::string_view::npos || unescape(pair.substr(eq + 1), true, val)) {
        if (present) *present = true;
        return val;
      }
      return "";
    }
    i = j + 1;
  }
  return "";
}

HttpResponse Router::operator()(const HttpRequest& req) const {
  Params params;
  std::string allow;
  for (const auto& r : routes_) {
    if (!match(r.pattern, req.path, params)) continue;
    if (r.method == req.method) return r.fn(req, params);
    // Each method whose pattern fits the path is listed once for the Allow header.
    if (allow.find(r.method) == std::string::npos) allow += (allow.empty() ? "" : ", ") + r.method;
  }
  if (allow.empty()) return errorReply(404, "not found");
  HttpResponse res = errorReply(405, "method not allowed");
  res.headers.emplace_back("Allow", allow);
  return res;
}

}  // namespace quorlen::refsvc
