#pragma once
// A route table as data: exact paths whose "{}" segments capture one path
// segment each (unescaped). Misses answer 404, a known path with another
// method 405 with Allow.
#include <functional>
#include <string>
#include <vector>

#include "refservice/http_server.h"

namespace quorlen::refsvc {

using Params = std::vector<std::string>;
using RouteFn = std::function<HttpResponse(const HttpRequest&, const Params&)>;

struct Route {
  std::string method;
  std::string pattern;  // "/v1/rooms/{}/extend"
  RouteFn fn;
};

class Router {
 public:
  explicit Router(std::vector<Route> routes) : routes_(std::move(routes)) {}
  HttpResponse operator()(const HttpRequest& req) const;

 private:
  std::vector<Route> routes_;
};

// Percent-decoding of a path segment or query value ('+' is a space only in
// queries). Nothing on a malformed escape.
bool unescape(std::string_view in, bool query, std::string& out);
// The first value of `name` in a query text, unescaped; empty when absent or malformed.
std::string queryParam(std::string_view query, std::string_view name, bool* present = nullptr);

}  // namespace quorlen::refsvc
