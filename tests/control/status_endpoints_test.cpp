// The state, settings, refresh, members, connect and disconnect endpoints as
// the page reaches them through the router.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "control/routes.h"
#include "fakeservice/fake_service.h"
#include "util/json.h"

namespace quorlen {
namespace {

namespace fs = std::filesystem;

// Each test gets an App whose registry is a FakeService on loopback. Its config file lives in a
// directory named after the process and the test, so no two tests share a file.
class StatusEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qstatus-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    app.cfgPath = (dir / "config.json").string();
    app.cfg = defaultConfig();
    app.cfg.Registry = registry.url();
    app.token = "0123456789abcdef0123456789abcdef";
    // Measurements are not what these tests are about.
    app.ping = [](const std::string&) -> Result<std::chrono::nanoseconds> { return Error::New("no reply"); };
  }
  void TearDown() override { fs::remove_all(dir); }

  // Builds the router anew from app and serves one request with the correct Host and token, with
  // no socket involved.
  ControlResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    Router r = routes(app, addr);
    ControlRequest req;
    req.method = method;
    req.setTarget(path);
    req.headers = {{"Host", addr}, {"X-Token", app.token}};
    req.body = body;
    return r.serve(req);
  }

  // A body that is not JSON fails the test and yields an empty Value.
  json::Value parse(const ControlResponse& resp) {
    auto v = json::parseAll(resp.body);
    EXPECT_TRUE(v.ok()) << resp.body;
    return v.ok() ? *v : json::Value{};
  }

  // The config file's raw bytes, or empty when it cannot be opened.
  std::string fileText() {
    std::ifstream in(app.cfgPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared before app, so the fake registry is listening before SetUp reads its URL. Its
  // constructor throws if it cannot bind.
  fake::FakeService registry;
  App app;
  fs::path dir;
  const std::string addr = "127.0.0.1:1234";
};

TEST_F(StatusEndpoints, StateBeforeAndAfterARefresh) {
  auto r = call("GET", "/api/state");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(*r.header("Content-Type"), "application/json");
  // Before any refresh, servers is null rather than an empty list. The settings show the registry
  // URL, the server "auto" and no token field.
  EXPECT_EQ(r.body,
            "{\"busy\":false,\"connected\":false,\"error\":\"\",\"last_stop\":\"\",\"servers\":null,"
            "\"settings\":{\"logged_in\":false,\"nickname\":\"\",\"region\":\"\",\"registry\":\"" +
                registry.url() + "\",\"server\":\"auto\",\"username\":\"\"}}\n");

  registry.on("GET", "/v1/servers",
              fake::Reply::json(R"({"servers":[{"id":"main","name":"<M>","api_url":"http://x/","data_addr":"127.0.0.1:1"}]})"));
  // The request body is ignored. The reply is the refreshed server list.
  auto refreshed = call("POST", "/api/refresh", "ignored body");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(refreshed.body,
            "[{\"id\":\"main\",\"name\":\"\\u003cM\\u003e\",\"region\":\"\",\"api_url\":\"http://x/\","
            "\"data_addr\":\"127.0.0.1:1\",\"capacity\":0,\"load\":0,\"rooms\":0,\"last_seen\":\"0001-01-01T00:00:00Z\"}]\n");
  auto v = parse(call("GET", "/api/state"));
  const json::Value* servers = v.find("servers");
  ASSERT_NE(servers, nullptr);
  EXPECT_EQ(servers->items.size(), 1u);

  // The token is never shown; a login only flips logged_in and the user name.
  {
    // Changed under app.mu, the App's own lock, as if a login had stored them.
    std::lock_guard lk(app.mu);
    app.cfg.Token = "secret-token";
    app.cfg.Username = "ali";
  }
  auto s = call("GET", "/api/state");
  EXPECT_EQ(s.body.find("secret-token"), std::string::npos);
  EXPECT_NE(s.body.find("\"logged_in\":true"), std::string::npos);
  EXPECT_NE(s.body.find("\"username\":\"ali\""), std::string::npos);
}

TEST_F(StatusEndpoints, RefreshFailureKeepsTheList) {
  // The registry's 503 becomes a 400 carrying the registry's own error text, and servers stays
  // null.
  registry.on("GET", "/v1/servers", fake::Reply::json(R"({"error":"registry is down"})", 503));
  auto r = call("POST", "/api/refresh");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"registry is down\"}\n");
  EXPECT_NE(call("GET", "/api/state").body.find("\"servers\":null"), std::string::npos);

  registry.on("GET", "/v1/servers", fake::Reply::json(R"({"version":3})"));
  // A reply without a servers key is accepted, and the list comes back as null.
  auto none = call("POST", "/api/refresh");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null\n");
}

// An empty registry keeps the old one, and trailing slashes are stripped. A null server keeps the
// old value, while a blank nickname is stored as sent. A key other than the four text fields fails
// the whole body. With a duplicate key the last one wins. A JSON null body changes nothing yet
// still counts as accepted. An array fails, and an empty body fails with "EOF".
TEST_F(StatusEndpoints, SettingsRules) {
  struct Case {
    std::string body;
    int status;
    std::string nickname, server, region, registry;  // expected after the call ("=" keeps the previous)
    std::string error;
  } cases[] = {
      {R"({"nickname":"علی <1>","server":"eu","region":"west"})", 200, "علی <1>", "eu", "west", "="},
      {R"({"registry":""})", 200, "=", "=", "=", "="},
      {R"({"registry":"https://r.example//"})", 200, "=", "=", "=", "https://r.example"},
      {R"({"server":null,"nickname":"  "})", 200, "  ", "=", "=", "="},
      {R"({"Nickname":"ignored","extra":1})", 400, "=", "=", "=", "=", "the value of \"extra\" must be text or null"},
      {R"({"nickname":5,"server":"x"})", 400, "=", "=", "=", "="},
      {R"({"server":"a","server":"b"})", 200, "=", "b", "=", "="},
      {R"(null)", 200, "=", "=", "=", "="},
      {R"([1])", 400, "=", "=", "=", "="},
      {"", 400, "=", "=", "=", "=", "EOF"},
  };
  for (const auto& c : cases) {
    Config before;
    {
      std::lock_guard lk(app.mu);
      before = app.cfg;
    }
    // Removing the file first lets the exists check below tell whether this call wrote it.
    fs::remove(app.cfgPath);
    auto r = call("POST", "/api/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (!c.error.empty()) {
      auto v = json::parseAll(r.body);
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(v->find("error")->text, c.error) << c.body;
    }
    std::lock_guard lk(app.mu);
    // Maps "=" to the value held before the call.
    auto want = [](const std::string& w, const std::string& old) { return w == "=" ? old : w; };
    EXPECT_EQ(app.cfg.Nickname, want(c.nickname, before.Nickname)) << c.body;
    EXPECT_EQ(app.cfg.Server, want(c.server, before.Server)) << c.body;
    EXPECT_EQ(app.cfg.Region, want(c.region, before.Region)) << c.body;
    EXPECT_EQ(app.cfg.Registry, want(c.registry, before.Registry)) << c.body;
    // Every accepted request rewrites the file; a refused one writes nothing.
    EXPECT_EQ(fs::exists(app.cfgPath), c.status == 200) << c.body;
  }
}

TEST_F(StatusEndpoints, WithoutATunnel) {
  // With no tunnel open, members is an empty list and disconnect still succeeds.
  auto members = call("GET", "/api/members");
  EXPECT_EQ(members.status, 200);
  EXPECT_EQ(members.body, "[]\n");
  auto disc = call("POST", "/api/disconnect");
  EXPECT_EQ(disc.status, 200);
  EXPECT_EQ(disc.body, "{\"ok\":true}\n");
  // An empty body fails as JSON with "EOF".
  auto empty = call("POST", "/api/connect", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "{\"error\":\"EOF\"}\n");

  // A refused share code leaves its message as the last error.
  registry.on("GET", "/v1/servers", fake::Reply::json(R"({"servers":[]})"));
  // The server part of the code, "nowhere", is not in the refreshed list, which is empty here.
  // Connect fails with a message quoting that name.
  auto bad = call("POST", "/api/connect", R"({"code":"nowhere.ABCDE-FGHIJ"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"server \\\"nowhere\\\" from the room code is offline or unknown\"}\n");
  auto v = parse(call("GET", "/api/state"));
  // The same message is kept as the state's error, and busy is false again.
  EXPECT_EQ(v.find("error")->text, "server \"nowhere\" from the room code is offline or unknown");
  EXPECT_FALSE(v.find("busy")->boolean);
}

}  // namespace
}  // namespace quorlen
