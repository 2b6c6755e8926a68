#pragma once
// The control API's route table: exact paths, one method each, a GET route
// also answering HEAD. Misses are answered before the access guard: an
// unknown path with 404, a known path with another method with 405 and the
// path's methods in "Allow".
#include <string>
#include <string_view>
#include <vector>

#include "control/http_message.h"

namespace quorlen {

struct Route {
  std::string method;  // "GET" or "POST"
  std::string path;    // matched exactly
  bool guarded;        // behind the access guard
  RouteHandler handler;
};

class Router {
 public:
  // `token` is read at each request and must outlive the router.
  Router(std::string listenAddr, const std::string& token);

  // Registration order is kept; a method and path pair is registered once.
  void add(std::string method, std::string path, bool guarded, RouteHandler handler);
  const std::vector<Route>& table() const { return routes_; }

  // Routes and guards on the header alone.
  Dispatch dispatch(const ControlRequest& header) const;
  // Dispatch and run in one step, for a request whose body is already in.
  ControlResponse serve(const ControlRequest& req) const;

 private:
  std::string listenAddr_;
  const std::string& token_;
  std::vector<Route> routes_;
};

ControlResponse notFound();
ControlResponse methodNotAllowed(std::string allow);

}  // namespace quorlen
