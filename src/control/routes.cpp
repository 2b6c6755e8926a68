#include "control/routes.h"

#include <utility>

#include "app/app.h"
#include "control/endpoints.h"
#include "control/page.h"

namespace quorlen {

namespace {

struct ApiRoute {
  const char* method;
  const char* path;
  Endpoint endpoint;
};

// In registration order; every one of them is behind the access guard.
constexpr ApiRoute kApiRoutes[] = {
    {"GET", "/api/state", apiState},
    {"GET", "/api/members", apiMembers},
    {"POST", "/api/refresh", apiRefresh},
    {"POST", "/api/settings", apiSettings},
    {"POST", "/api/login", apiLogin},
    {"POST", "/api/logout", apiLogout},
    {"GET", "/api/account", apiAccount},
    {"GET", "/api/quote", apiQuote},
    {"GET", "/api/pricing", apiPricing},
    {"POST", "/api/contribute", apiContribute},
    {"POST", "/api/buy", apiBuy},
    {"POST", "/api/connect", apiConnect},
    {"POST", "/api/disconnect", apiDisconnect},
    {"GET", "/api/rooms", apiRoomsList},
    {"POST", "/api/rooms", apiRoomsCreate},
    {"POST", "/api/rooms/action", apiRoomsAction},
};

}  // namespace

Router routes(App& app, std::string listenAddr) {
  Router r(std::move(listenAddr), app.token);
  // The page is not guarded: it carries no secret, and its API calls need
  // the token that only the printed page address holds.
  r.add("GET", "/", false, servePage);
  for (const ApiRoute& a : kApiRoutes) {
    r.add(a.method, a.path, true,
          [&app, fn = a.endpoint](const ControlRequest& req, ControlResponse& resp) { fn(app, req, resp); });
  }
  return r;
}

}  // namespace quorlen
