// The account and billing endpoints against a fake registry: what goes to the
// registry, what reaches the page, and what is kept in the configuration.
#include <string>
#include <tuple>
#include <vector>

#include "control/http_server.h"
#include "endpoint_fixture.h"

namespace quorlen::testing {
namespace {

using fake::Reply;

// The account as the registry sends it, with an empty e-mail field.
const std::string kAccountJson =
    R"({"id":"a1","username":"ana","email":"","verified":true,"balance_irr":5000,"quorl_days":1.25,"trial_available":true})";
// As the page receives it: the empty e-mail left out.
const std::string kAccountPage =
    R"({"id":"a1","username":"ana","verified":true,"balance_irr":5000,"quorl_days":1.25,"trial_available":true})"
    "\n";

// Uses EndpointTest: requests go through the real router, service calls go to the fake registry,
// and opened URLs are only recorded.
class AccountEndpoints : public EndpointTest {};

TEST_F(AccountEndpoints, LoginSendsCapitalKeysKeepsTheTokenAndAnswersTheAccount) {
  app.cfg.Token = "earlier-token";  // the login call carries no token even so
  registry.on("POST", "/v1/login", Reply::json(R"({"token":"tok-new","account":)" + kAccountJson + "}"));

  // The password holds a quote and a '<' so that the escaping of the body sent onward can be
  // checked.
  ControlResponse r = call("POST", "/api/login", R"({"username":"ana","password":"p\"w<"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kAccountPage);
  // The new token is kept by the client and never shown to the page.
  EXPECT_EQ(r.body.find("tok-new"), std::string::npos);

  auto reqs = registry.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"Username":"ana","Password":"p\"w\u003c"})");
  EXPECT_FALSE(reqs[0].header("Authorization"));

  // The token and user name are both written to the config file and kept in memory.
  auto saved = savedConfig();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Token, "tok-new");
  EXPECT_EQ(saved->Username, "ana");
  std::lock_guard lk(app.mu);
  EXPECT_EQ(app.cfg.Token, "tok-new");
  EXPECT_EQ(app.cfg.Username, "ana");
}

TEST_F(AccountEndpoints, FailedLoginKeepsTheEarlierLogin) {
  app.cfg.Token = "tok-old";
  app.cfg.Username = "old";
  struct Case {
    const char* name;
    std::string body;
    Reply reply;
    std::string error;
    size_t calls;
  };
  // calls is how many login requests reach the registry: bodies that cannot be decoded, like the
  // empty one and a numeric username, are refused before any call. An empty error is only checked
  // for status.
  const std::vector<Case> cases = {
      {"refused", R"({"username":"ana","password":"bad"})",
       Reply::json(R"({"error":"invalid username or password"})", 401), "invalid username or password", 1},
      {"refused without message", R"({"username":"ana"})", Reply::withStatus(503), "503 Service Unavailable", 1},
      {"reply not readable", R"({"username":"ana"})", Reply::json(R"({"token":5})"), "", 1},
      {"empty body", "", Reply::json("{}"), "EOF", 0},
      {"wrong type", R"({"username":7})", Reply::json("{}"), "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry.clearRequests();
    registry.on("POST", "/v1/login", c.reply);
    ControlResponse r = call("POST", "/api/login", c.body);
    EXPECT_EQ(r.status, 400);
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(r), c.error);
    }
    EXPECT_EQ(registry.count("POST", "/v1/login"), c.calls);
    std::lock_guard lk(app.mu);
    EXPECT_EQ(app.cfg.Token, "tok-old");
    EXPECT_EQ(app.cfg.Username, "old");
  }
  // savedConfig gives nothing when the file was never written, so no failed login saved anything.
  EXPECT_FALSE(savedConfig()) << "nothing to save";
}

TEST_F(AccountEndpoints, LogoutClearsTheLoginWhateverTheRegistrySays) {
  struct Case {
    const char* name;
    bool reachable;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"accepted", true, Reply::withStatus(204)},
      {"refused", true, Reply::json(R"({"error":"no"})", 500)},
      {"garbage", true, Reply::json("not json")},
      {"unreachable", false, Reply{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry.clearRequests();
    registry.on("POST", "/v1/logout", c.reply);
    {
      std::lock_guard lk(app.mu);
      // The unreachable case points the registry at a loopback port on which nothing listens.
      app.cfg.Registry = c.reachable ? registry.url() : unreachableURL();
      app.cfg.Token = "tok-1";
      app.cfg.Username = "ana";
    }
    ControlResponse r = call("POST", "/api/logout");
    EXPECT_EQ(r.status, 200);
    // The page is told the logout succeeded whatever the registry answered, or whether it answered
    // at all.
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    if (c.reachable) {
      auto reqs = registry.requests();
      ASSERT_EQ(reqs.size(), 1u);
      // The old token is still sent as a bearer token, with an empty body.
      EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
      EXPECT_EQ(reqs[0].body, "");
    }
    auto saved = savedConfig();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Token, "");
    EXPECT_EQ(saved->Username, "");
  }
}

TEST_F(AccountEndpoints, AccountReadPassesTheAccountOn) {
  app.cfg.Token = "tok-1";
  registry.on("GET", "/v1/account", Reply::json(kAccountJson));
  ControlResponse r = call("GET", "/api/account");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kAccountPage);
  auto reqs = registry.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
}

TEST_F(AccountEndpoints, StaleTokenIsDroppedButTheUserNameStays) {
  app.cfg.Token = "tok-stale";
  app.cfg.Username = "ana";
  // A 401 from the account read marks the stored token as no longer valid.
  registry.on("GET", "/v1/account", Reply::json(R"({"error":"invalid token"})", 401));

  ControlResponse r = call("GET", "/api/account");
  EXPECT_EQ(errorOf(r), "invalid token");
  auto saved = savedConfig();
  ASSERT_TRUE(saved);
  // Only the token is dropped; the user name stays so the page can still show it.
  EXPECT_EQ(saved->Token, "");
  EXPECT_EQ(saved->Username, "ana");

  // From now on the client is logged out: the state says so, and the next
  // read carries no credentials.
  ControlResponse state = call("GET", "/api/state");
  ASSERT_EQ(state.status, 200);
  Result<json::Value> v = json::parseAll(state.body);
  // Each key is checked before the lookups below dereference it.
  ASSERT_TRUE(v && v->get("settings") && v->get("settings")->get("logged_in")) << state.body;
  const json::Value& settings = *v->get("settings");
  EXPECT_EQ(settings.get("logged_in")->kind, json::Value::Kind::Bool);
  EXPECT_FALSE(settings.get("logged_in")->boolean);
  EXPECT_EQ(settings.get("username")->text, "ana");
  registry.clearRequests();
  (void)call("GET", "/api/account");
  auto reqs = registry.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].header("Authorization"));
}

TEST_F(AccountEndpoints, OtherAccountFailuresKeepTheToken) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"forbidden", Reply::json(R"({"error":"account locked"})", 403), "account locked"},
      {"server error", Reply::withStatus(500), "500 Internal Server Error"},
      {"fraction balance_irr", Reply::json(R"({"balance_irr":2.5})"), ""},
  };
  app.cfg.Token = "tok-1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry.on("GET", "/v1/account", c.reply);
    ControlResponse r = call("GET", "/api/account");
    EXPECT_EQ(r.status, 400);
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(r), c.error);
    }
    std::lock_guard lk(app.mu);
    EXPECT_EQ(app.cfg.Token, "tok-1");
  }
  // None of these failures wrote the configuration.
  EXPECT_FALSE(savedConfig());
}

TEST_F(AccountEndpoints, AccountReadWhileLoggedOutSendsNoAuthorization) {
  registry.on("GET", "/v1/account", Reply::json(R"({"error":"login required"})", 401));
  ControlResponse r = call("GET", "/api/account");
  EXPECT_EQ(errorOf(r), "login required");
  auto reqs = registry.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // headerCount of zero means no Authorization header was sent at all, not even an empty one.
  EXPECT_EQ(reqs[0].headerCount("Authorization"), 0u);
}

TEST_F(AccountEndpoints, QuoteQueryIsPassedOnAsItCame) {
  app.cfg.Token = "tok-1";  // never sent with a quote
  registry.on("GET", "/v1/quote", Reply::json(R"({"total_irr":1200,"quorl_days":3,"b":[1,2.5]})"));
  struct Case {
    std::string page;
    std::string registry;
  };
  // The page's query is passed on unchanged after "/v1/quote?"; with no query, or an empty one,
  // the target still ends in a bare "?". Path-like text stays inside the query.
  const std::vector<Case> cases = {
      {"/api/quote?capacity=10&days=3", "/v1/quote?capacity=10&days=3"},
      {"/api/quote", "/v1/quote?"},
      {"/api/quote?", "/v1/quote?"},
      {"/api/quote?days=%33&x=a+b&&y", "/v1/quote?days=%33&x=a+b&&y"},
      {"/api/quote?a=../../v1/account/?b", "/v1/quote?a=../../v1/account/?b"},
      // Bytes that no URL carries raw are escaped rather than cutting the
      // query at a fragment or going out as they are.
      {"/api/quote?days=3#capacity=9", "/v1/quote?days=3%23capacity=9"},
      {"/api/quote?n=a b\t\x01\x7f", "/v1/quote?n=a%20b%09%01%7F"},
      {"/api/quote?n=\xd8\xb1", "/v1/quote?n=%D8%B1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    registry.clearRequests();
    ControlResponse r = call("GET", c.page);
    EXPECT_EQ(r.status, 200);
    // The relayed reply comes back re-encoded with its keys sorted.
    EXPECT_EQ(r.body, "{\"b\":[1,2.5],\"quorl_days\":3,\"total_irr\":1200}\n");
    auto reqs = registry.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.registry);
    EXPECT_FALSE(reqs[0].header("Authorization"));
  }
}

TEST_F(AccountEndpoints, QuoteAndPricingRelayTheRegistrysObject) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string body;  // the page's body, or the error text for 400
  };
  const std::vector<Case> cases = {
      {"object", Reply::json(R"({"z":{"y":1,"x":null},"a":"<b>","a":"last"})"), 200,
       "{\"a\":\"last\",\"z\":{\"x\":null,\"y\":1}}\n"},
      {"null", Reply::json("null"), 200, "null\n"},
      {"array", Reply::json("[1]"), 400, ""},
      {"number", Reply::json("7"), 400, ""},
      {"empty", Reply::json(""), 400, "EOF"},
      {"refused", Reply::json(R"({"error":"capacity too large"})", 400), 400, "capacity too large"},
      {"refused plainly", Reply::withStatus(502), 400, "502 Bad Gateway"},
  };
  // The same cases run against both routes; the quote route is reached with days=1.
  for (const char* route : {"/v1/quote", "/v1/pricing"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route) + " " + c.name);
      registry.on("GET", route, c.reply);
      ControlResponse r = call("GET", std::string(route) == "/v1/quote" ? "/api/quote?days=1" : "/api/pricing");
      EXPECT_EQ(r.status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(r.body, c.body);
      } else if (!c.body.empty()) {
        EXPECT_EQ(errorOf(r), c.body);
      }
    }
  }
  // The last request went to pricing, so the second loop really reached the pricing route.
  EXPECT_EQ(registry.requests().back().target, "/v1/pricing");
}

TEST_F(AccountEndpoints, UnreachableRegistryIsA400) {
  app.cfg.Registry = unreachableURL();
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/login", R"({"username":"a","password":"b"})"},
           {"GET", "/api/account", ""},
           {"GET", "/api/quote?days=1", ""},
           {"GET", "/api/pricing", ""},
           {"POST", "/api/buy", R"({"quorl_days":1})"}}) {
    SCOPED_TRACE(path);
    ControlResponse r = call(method, path, body);
    EXPECT_EQ(r.status, 400);
    // Each error names the loopback host that could not be reached.
    EXPECT_NE(errorOf(r).find("127.0.0.1"), std::string::npos) << errorOf(r);
  }
  // A failed buy opens no page.
  EXPECT_TRUE(openedURLs().empty());
}

TEST_F(AccountEndpoints, BuyWithABadCountCallsNothing) {
  registry.on("POST", "/v1/billing/checkout", Reply::json(R"({"url":"https://pay.test/1"})"));
  // A fraction, a string, an exponent form, a number beyond any integer type, an array and an
  // empty body are each refused before the registry is called.
  for (const std::string body : {R"({"quorl_days":2.5})", R"({"quorl_days":"3"})", R"({"quorl_days":1e1})",
                                 R"({"quorl_days":99999999999999999999})", "[]", ""}) {
    SCOPED_TRACE(body);
    ControlResponse r = call("POST", "/api/buy", body);
    EXPECT_EQ(r.status, 400);
  }
  EXPECT_EQ(registry.count("POST", "/v1/billing/checkout"), 0u);
  EXPECT_TRUE(openedURLs().empty());
}

TEST_F(AccountEndpoints, BuySendsTheCountAndAnswersTheWholeReply) {
  app.cfg.Token = "tok-1";
  registry.on("POST", "/v1/billing/checkout", Reply::json(R"({"url":"https://pay.test/c?id=9","id":"c9","amount":3.5})"));
  struct Case {
    std::string page;
    std::string sent;
  };
  // The count's key is matched regardless of case, a negative count is passed on as it is, and a
  // missing or null count is sent as 0.
  const std::vector<Case> cases = {
      {R"({"quorl_days":30})", R"({"quorl_days":30})"},
      {R"({"Quorl_Days":-2})", R"({"quorl_days":-2})"},  // no range check of ours
      {R"({})", R"({"quorl_days":0})"},
      {R"({"quorl_days":null})", R"({"quorl_days":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    registry.clearRequests();
    ControlResponse r = call("POST", "/api/buy", c.page);
    EXPECT_EQ(r.status, 200);
    // The whole checkout reply reaches the page, keys sorted, whatever fields it holds.
    EXPECT_EQ(r.body, "{\"amount\":3.5,\"id\":\"c9\",\"url\":\"https://pay.test/c?id=9\"}\n");
    auto reqs = registry.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, c.sent);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
  }
  // The checkout URL was opened once per case.
  EXPECT_EQ(openedURLs(), std::vector<std::string>(cases.size(), "https://pay.test/c?id=9"));
}

TEST_F(AccountEndpoints, OnlyAWebAddressIsOpened) {
  struct Case {
    std::string reply;
    bool opens;
  };
  // Only an http or https URL with a host is opened, with the scheme in any case; other schemes,
  // missing hosts, and leading dashes, spaces or embedded whitespace are not opened.
  const std::vector<Case> cases = {
      {R"({"url":"https://pay.test/x"})", true},
      {R"({"url":"HTTP://pay.test:8080/x?y=1#z"})", true},
      {R"({"url":"http://pay.test"})", true},
      {R"({"id":"c1"})", false},
      {R"({"url":5})", false},
      {R"({"url":null})", false},
      {R"({"url":""})", false},
      {R"j({"url":"javascript:alert(1)"})j", false},
      {R"({"url":"file:///etc/passwd"})", false},
      {R"({"url":"ftp://pay.test/x"})", false},
      {R"({"url":"--new-window https://pay.test"})", false},
      {R"({"url":"-https://pay.test"})", false},
      {R"({"url":" https://pay.test"})", false},
      {R"({"url":"https://pay.test/\nx"})", false},
      {R"({"url":"https://pay.test/ x"})", false},
      {R"({"url":"https://"})", false},
      {R"({"url":"http:///etc/passwd"})", false},
      {R"({"url":"https:pay.test"})", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    {
      // The recorded URLs are cleared so each case sees only its own.
      std::lock_guard lk(openedMu);
      opened.clear();
    }
    registry.on("POST", "/v1/billing/checkout", Reply::json(c.reply));
    ControlResponse r = call("POST", "/api/buy", R"({"quorl_days":1})");
    // The buy still answers 200 when the returned URL is not opened.
    EXPECT_EQ(r.status, 200) << r.body;
    auto urls = openedURLs();
    if (c.opens) {
      Result<json::Value> v = json::parseAll(c.reply);
      ASSERT_TRUE(v);
      EXPECT_EQ(urls, std::vector<std::string>{v->get("url")->text});
    } else {
      EXPECT_TRUE(urls.empty());
    }
  }
}

// A refused checkout's URL is not opened, even though the error reply carries one.
TEST_F(AccountEndpoints, RefusedCheckoutOpensNothing) {
  registry.on("POST", "/v1/billing/checkout",
              Reply::json(R"({"error":"verify your e-mail first","url":"https://pay.test/x"})", 403));
  ControlResponse r = call("POST", "/api/buy", R"({"quorl_days":1})");
  EXPECT_EQ(errorOf(r), "verify your e-mail first");
  EXPECT_TRUE(openedURLs().empty());
}

// Over the real control server: the query text as the HTTP parser hands it on.
TEST_F(AccountEndpoints, QuoteOverTheControlServer) {
  registry.on("GET", "/v1/quote", Reply::json(R"({"total_irr":10})"));
  uint16_t port = 0;
  // listenLoopback binds a free loopback port and reports its number through port.
  UniqueFd fd = listenLoopback(&port);
  ASSERT_TRUE(fd.valid());
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // The router is shared into the handler, so it lives as long as the server keeps the handler.
  auto served = std::make_shared<Router>(routes(app, addr));
  HttpServer server;
  ASSERT_FALSE(server.start(std::move(fd), [served](const ControlRequest& h) { return served->dispatch(h); }));

  RawClient c(port);
  // The request carries the listener's own address as Host and the endpoint token, as the page
  // would send it.
  ASSERT_TRUE(c.send("GET /api/quote?capacity=10&days=3 HTTP/1.1\r\nHost: " + addr + "\r\nX-Token: " +
                     kEndpointToken + "\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"total_irr\":10}\n");
  auto reqs = registry.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/quote?capacity=10&days=3");
  server.stop();
}

}  // namespace
}  // namespace quorlen::testing
