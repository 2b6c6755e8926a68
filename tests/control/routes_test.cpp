// The App's route table: seventeen routes in order, the page open, every API
// route behind the guard, and 405 answers naming each path's methods.
#include "control/routes.h"

#include "app/app.h"
#include "server_fixture.h"

namespace quorlen::testing {
namespace {

// One row of the route table: the method and path a route is registered under, and whether the
// router's guard checks the request before its handler runs.
struct Expected {
  const char* method;
  const char* path;
  bool guarded;
};

// Row order matters, because TableInRegistrationOrder compares row i here with row i of
// Router::table(). A new route must be inserted where routes() adds it. /api/rooms appears twice,
// once for each method.
const std::vector<Expected> kTable = {
    {"GET", "/", false},
    {"GET", "/api/state", true},
    {"GET", "/api/members", true},
    {"POST", "/api/refresh", true},
    {"POST", "/api/settings", true},
    {"POST", "/api/login", true},
    {"POST", "/api/logout", true},
    {"GET", "/api/account", true},
    {"GET", "/api/quote", true},
    {"GET", "/api/pricing", true},
    {"POST", "/api/contribute", true},
    {"POST", "/api/buy", true},
    {"POST", "/api/connect", true},
    {"POST", "/api/disconnect", true},
    {"GET", "/api/rooms", true},
    {"POST", "/api/rooms", true},
    {"POST", "/api/rooms/action", true},
};

TEST(Routes, TableInRegistrationOrder) {
  App app;
  app.token = kToken;
  // Only the returned table is inspected here, and no request is dispatched.
  Router r = routes(app, "127.0.0.1:1");
  // Checked first and fatally, so the loop's indexing of r.table() stays in range.
  ASSERT_EQ(r.table().size(), kTable.size());
  for (size_t i = 0; i < kTable.size(); ++i) {
    SCOPED_TRACE(kTable[i].path);
    EXPECT_EQ(r.table()[i].method, kTable[i].method);
    EXPECT_EQ(r.table()[i].path, kTable[i].path);
    EXPECT_EQ(r.table()[i].guarded, kTable[i].guarded);
  }
}

class AppRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    app.token = kToken;
    UniqueFd fd = listenLoopback(&port);
    ASSERT_TRUE(fd.valid());
    addr = "127.0.0.1:" + std::to_string(port);
    router = std::make_shared<Router>(routes(app, addr));
    // The handler holds the router by shared_ptr, so it lives as long as the server may call
    // dispatch. start returns a false value on success, as HttpServerStart.RefusesASecondStart
    // shows.
    ASSERT_FALSE(server.start(std::move(fd), [r = router](const ControlRequest& h) { return r->dispatch(h); }));
  }
  // Each call opens a fresh connection, so every request is judged on its own. Returns nullopt
  // when the send fails.
  std::optional<RawResponse> roundTrip(const std::string& request) {
    RawClient c(port);
    if (!c.send(request)) return std::nullopt;
    return c.read();
  }

  App app;
  uint16_t port = 0;
  std::string addr;
  std::shared_ptr<Router> router;
  HttpServer server;
};

// Each guarded row carries the correct X-Token, so a 403 can come only from the Host check. Any
// other answer would mean that route skipped the guard.
TEST_F(AppRoutes, EveryApiRouteIsGuarded) {
  for (const auto& e : kTable) {
    if (!e.guarded) continue;
    SCOPED_TRACE(std::string(e.method) + " " + e.path);
    // The right token but the host by name: refused before any endpoint runs.
    auto r = roundTrip(
        rawRequest(e.method, e.path,
                   {"Host: localhost:" + std::to_string(port), "X-Token: " + kToken, "Content-Length: 2"}, "{}"));
    ASSERT_TRUE(r);
    // expectPlain checks the status, the plain-text type, nosniff and the exact body.
    expectPlain(*r, 403, "forbidden\n");
  }
}

TEST_F(AppRoutes, OtherMethodsGetTheAllowList) {
  const std::vector<std::pair<std::string, std::string>> allow = {
      {"/", "GET, HEAD"},
      {"/api/state", "GET, HEAD"},
      {"/api/connect", "POST"},
      {"/api/rooms", "GET, HEAD, POST"},
      {"/api/rooms/action", "POST"},
      {"/api/quote", "GET, HEAD"},
  };
  for (const auto& [path, methods] : allow) {
    SCOPED_TRACE(path);
    // No path has DELETE, so each path answers 405. Its Allow header joins that path's methods,
    // and a GET route also lists HEAD.
    auto r = roundTrip(rawRequest("DELETE", path, {"Host: " + addr}));
    ASSERT_TRUE(r);
    expectPlain(*r, 405, "Method Not Allowed\n");
    EXPECT_EQ(r->header("Allow"), methods);
  }
}

TEST_F(AppRoutes, PageNeedsNoToken) {
  // Right Host but no X-Token, so the 200 shows the page route is unguarded.
  auto page = roundTrip(rawRequest("GET", "/", {"Host: " + addr}));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
  // The page matches only at exactly "/", not at /index.html.
  auto miss = roundTrip(rawRequest("GET", "/index.html", {"Host: " + addr}));
  ASSERT_TRUE(miss);
  expectPlain(*miss, 404, "404 page not found\n");
}

}  // namespace
}  // namespace quorlen::testing
