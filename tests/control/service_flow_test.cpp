// The account, billing and room flows once end to end against the reference
// service: log in, quote, buy through its payment page, create rooms, list,
// extend, resize, contribute, delete, log out.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "control/routes.h"
#include "refservice/service.h"
#include "service/http_client.h"
#include "util/json.h"

namespace quorlen {
namespace {

// Runs the reference service with one account and points a fresh App at its registry. Control
// requests go straight to Router::serve, so the control side opens no socket.
class ServiceFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    refsvc::ServiceConfig sc;
    // The only account. The login below succeeds only with this password.
    sc.accounts.push_back({"ali", "a-long-test-password", 0});
    auto svc = refsvc::RefService::start(sc);
    ASSERT_TRUE(svc.ok()) << svc.error().text();
    service = std::move(*svc);
    // Named by process id so that concurrent test processes do not share a config file. TearDown
    // deletes the directory.
    dir = std::filesystem::temp_directory_path() / ("qflow-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    app.cfgPath = (dir / "config.json").string();
    app.cfg = defaultConfig();
    app.cfg.Registry = service->registryUrl();
    app.token = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    // Every ping succeeds at once with one millisecond, so no measurement touches the network.
    app.ping = [](const std::string&) -> Result<std::chrono::nanoseconds> { return std::chrono::nanoseconds(1000000); };
    // Records the URL instead of opening it, so the buy step can read the checkout URL back from
    // opened.
    app.openURL = [this](const std::string& url) { opened.push_back(url); };
  }
  void TearDown() override {
    service->stop();
    std::filesystem::remove_all(dir);
  }

  json::Value call(const std::string& method, const std::string& target, const std::string& body = "",
                   int want = 200) {
    // A new router is built for each call from the same App, so all state carried between calls
    // lives in app.
    Router r = routes(app, addr);
    ControlRequest req;
    req.method = method;
    req.setTarget(target);
    req.headers = {{"Host", addr}, {"X-Token", app.token}};
    req.body = body;
    ControlResponse resp = r.serve(req);
    // On a wrong status the request and the reply body are reported.
    EXPECT_EQ(resp.status, want) << method << " " << target << " " << body << " -> " << resp.body;
    auto v = json::parseAll(resp.body);
    EXPECT_TRUE(v.ok()) << resp.body;
    // A non-JSON body fails the test and yields an empty Value, so later find() calls return null.
    return v.ok() ? *v : json::Value{};
  }

  // Numbers are kept as text in json::Value and converted here. A missing key reads as -1, and
  // std::stod throws on text that is not a number.
  static double num(const json::Value& v, const char* key) {
    const json::Value* f = v.find(key);
    return f ? std::stod(f->text) : -1;
  }
  static std::string str(const json::Value& v, const char* key) {
    const json::Value* f = v.find(key);
    return f ? f->text : "";
  }

  std::unique_ptr<refsvc::RefService> service;
  App app;
  std::filesystem::path dir;
  std::vector<std::string> opened;
  const std::string addr = "127.0.0.1:4321";
};

TEST_F(ServiceFlow, AccountBillingAndRooms) {
  // A wrong password answers 400.
  call("POST", "/api/login", R"({"username":"ali","password":"wrong"})", 400);
  json::Value acct = call("POST", "/api/login", R"({"username":"ali","password":"a-long-test-password"})");
  EXPECT_EQ(str(acct, "username"), "ali");
  // The service's token never appears in the account reply.
  EXPECT_EQ(acct.find("token"), nullptr);
  EXPECT_TRUE(acct.find("trial_available")->boolean);

  json::Value quote = call("GET", "/api/quote?capacity=5&days=2");
  EXPECT_GT(num(quote, "total_irr"), 0);
  // With capacity 5 for 2 days, quorl_days is 5 × 2 = 10.
  EXPECT_EQ(num(quote, "quorl_days"), 10);

  // The purchase: the checkout's page is opened; a click on it credits the balance.
  json::Value checkout = call("POST", "/api/buy", R"({"quorl_days":20})");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], str(checkout, "url"));
  // A bare POST to that URL completes the payment at the reference service. The account then shows
  // the 20 quorl_days bought.
  auto paid = sharedHttpClient().roundTrip({"POST", opened[0], {}, std::string()});
  ASSERT_TRUE(paid.ok()) << paid.error().text();
  EXPECT_EQ(paid->status / 100, 2) << paid->body;
  EXPECT_EQ(num(call("GET", "/api/account"), "quorl_days"), 20);

  // The trial room lands on server "main", and its share code starts with "main.".
  json::Value trial = call("POST", "/api/rooms", R"({"name":"trial","capacity":3,"days":1,"trial":true})");
  EXPECT_EQ(str(trial, "server"), "main");
  EXPECT_EQ(str(trial, "code").rfind("main.", 0), 0u) << str(trial, "code");
  // The paid room's id addresses it in the room actions below.
  json::Value room = call("POST", "/api/rooms", R"({"name":"team","capacity":5,"days":1,"trial":false})");
  const std::string id = str(room, "id");
  ASSERT_FALSE(id.empty());

  json::Value list = call("GET", "/api/rooms");
  // Both the trial room and the paid room are listed.
  ASSERT_EQ(list.items.size(), 2u);
  for (const auto& row : list.items) EXPECT_EQ(str(row, "server"), "main");

  // Actions name the room by server and id, while contribute below names it by share code.
  call("POST", "/api/rooms/action", R"({"server":"main","id":")" + id + R"(","action":"contribute","days":1})");
  call("POST", "/api/rooms/action", R"({"server":"main","id":")" + id + R"(","action":"capacity","capacity":6})");
  json::Value given = call("POST", "/api/contribute", R"({"code":")" + str(room, "code") + R"(","days":1})");
  // The contribute reply identifies the room by id and expiry, without a server field.
  EXPECT_EQ(given.find("server"), nullptr);
  EXPECT_EQ(str(given, "id"), id);
  EXPECT_FALSE(str(given, "expires").empty());
  call("POST", "/api/rooms/action", R"({"server":"main","id":")" + id + R"(","action":"delete"})");
  // After the delete only the trial room remains.
  EXPECT_EQ(call("GET", "/api/rooms").items.size(), 1u);

  EXPECT_EQ(call("POST", "/api/logout").find("ok")->boolean, true);
  json::Value state = call("GET", "/api/state");
  // After logout the state reports logged_in false.
  EXPECT_FALSE(state.find("settings")->find("logged_in")->boolean);
}

}  // namespace
}  // namespace quorlen
