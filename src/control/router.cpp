/*
 * Dispatches control requests over a flat route list, scanned in registration order. The first
 * route whose path and method match wins, and a GET route also takes HEAD. The guard is checked
 * only for the route that matched. Routes with the same path but another method are collected, so
 * a miss becomes 405 with an Allow list, or 404 when no route has the path.
 */
#include "control/router.h"

#include <algorithm>
#include <utility>

#include "control/access_guard.h"

namespace quorlen {

ControlResponse notFound() { return plainError(404, "404 page not found"); }

ControlResponse methodNotAllowed(std::string allow) {
  ControlResponse r = plainError(405, "Method Not Allowed");
  r.setHeader("Allow", std::move(allow));
  return r;
}

Router::Router(std::string listenAddr, const std::string& token) : listenAddr_(std::move(listenAddr)), token_(token) {}

void Router::add(std::string method, std::string path, bool guarded, RouteHandler handler) {
  routes_.push_back(Route{std::move(method), std::move(path), guarded, std::move(handler)});
}

Dispatch Router::dispatch(const ControlRequest& req) const {
  std::vector<std::string> allowed;
  for (const Route& r : routes_) {
    if (r.path != req.path) continue;
    // The guard runs only after a match, so a 404 or 405 answer never depends on the token or the
    // Host.
    if (r.method == req.method || (r.method == "GET" && req.method == "HEAD")) {
      if (r.guarded && !guardAdmits(req, listenAddr_, token_)) return {{}, forbidden()};
      return {r.handler, {}};
    }
    allowed.push_back(r.method);
    if (r.method == "GET") allowed.emplace_back("HEAD");
  }
  if (allowed.empty()) return {{}, notFound()};
  // Sorting and unique make Allow independent of registration order. For example, DELETE on
  // /api/rooms with GET and POST routes collects GET, HEAD, POST and gives "GET, HEAD, POST".
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  return {{}, methodNotAllowed(std::move(allow))};
}

ControlResponse Router::serve(const ControlRequest& req) const {
  Dispatch d = dispatch(req);
  // A refusal is returned without running any handler.
  if (!d.handler) return std::move(d.refusal);
  ControlResponse resp;
  d.handler(req, resp);
  return resp;
}

}  // namespace quorlen
