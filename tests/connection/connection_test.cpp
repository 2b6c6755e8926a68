// Connection control on App: one connection at a time, the server named by
// the share code, the nickname, and what connect and disconnect leave in the
// application state. The reference service runs in-process as registry and
// room server; adapters are fakes.
#include "app/connection.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fakeservice/fake_service.h"
#include "refservice/service.h"
#include "support/fake_device.h"

namespace quorlen {
namespace {

using namespace std::chrono_literals;

// The room code of the only room the reference service is started with, under the server id
// "main"; the tests build share codes as "<server>.<room>", for example "main.ROOMA-AAAAA".
constexpr const char* kRoom = "ROOMA-AAAAA";
// The exact error text connect is expected to return when an attempt is already running or a live
// tunnel is attached.
constexpr const char* kAlready = "already connected or connecting";

// waitUntil polls pred every millisecond and returns true as soon as it holds, or false once limit
// has passed. The deadline is checked only after pred has failed, so pred is always evaluated at
// least once, even with a zero limit.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Each test gets its own reference service, temporary config path and adapter hook; the hook
// counts opens and can be held or made to fail through the members guarded by mu.
class Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    refsvc::ServiceConfig cfg;
    cfg.rooms = {refsvc::FixedRoom{"main", kRoom, 8}};
    cfg.data.tickMs = 20;
    auto r = refsvc::RefService::start(std::move(cfg));
    ASSERT_TRUE(r) << r.error().text();
    svc = std::move(*r);

    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/quorlen-connection-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    app.cfg = defaultConfig();
    // Server ids taken from share codes are looked up in the in-process service's registry.
    app.cfg.Registry = svc->registryUrl();
    app.cfgPath = dir + "/config.json";
    // Every measured server answers in 3 ms, so no real ping leaves the process.
    app.ping = [](const std::string&) -> Result<std::chrono::nanoseconds> { return std::chrono::nanoseconds(3ms); };
    app.tunnelDeps.http = &http;
    app.tunnelDeps.linkTimings.authReply = 2000ms;
    // The open is counted and announced before the wait, so waitOpens can see that an attempt has
    // reached the adapter while hold() still blocks it. The wait gives up after 10 s, so an
    // unreleased hold cannot hang a test for good. When openErr is set the open fails with it;
    // otherwise each new FakeDevice is kept in order, so device(i) is the i-th adapter opened.
    app.tunnelDeps.openDevice = [this]() -> Result<std::shared_ptr<Device>> {
      std::unique_lock lk(mu);
      ++opens;
      cv.notify_all();
      cv.wait_for(lk, 10s, [&] { return !holdOpen; });
      if (openErr) return openErr;
      devices.push_back(std::make_shared<testsupport::FakeDevice>());
      return std::shared_ptr<Device>(devices.back());
    };
  }

  void TearDown() override {
    // Releasing first lets an attempt still blocked in openDevice finish before disconnect and the
    // stops below.
    release();
    disconnect(app);
    // A copy is taken under mu so that stop runs without the fixture's lock held.
    std::vector<std::weak_ptr<Tunnel>> all;
    {
      std::lock_guard lk(mu);
      all = seen;
    }
    for (auto& w : all)
      if (auto t = w.lock()) t->stop("test over");
    // A weak pointer expires only when the last owner is gone, so this fails if anything, such as
    // a tunnel's own threads, still holds a stopped tunnel after 5 s.
    EXPECT_TRUE(waitUntil([&] {
      for (auto& w : all)
        if (!w.expired()) return false;
      return true;
    })) << "a tunnel's threads outlived its stop";
    std::filesystem::remove_all(dir);
  }

  // connect of App, remembering the tunnel it attached.
  Error connectApp(const std::string& code, const std::string& nick) {
    Error e = connect(app, code, nick);
    std::lock_guard lk(app.mu);
    // Every tunnel ever attached is remembered, so TearDown can stop tunnels that a later connect
    // replaced. The locks are always taken app.mu first, then mu.
    if (app.tunnel) {
      std::lock_guard lk2(mu);
      seen.push_back(app.tunnel);
    }
    return e;
  }

  std::shared_ptr<Tunnel> attached() {
    std::lock_guard lk(app.mu);
    return app.tunnel;
  }
  bool busy() {
    std::lock_guard lk(app.mu);
    return app.busy;
  }
  std::string lastErr() {
    std::lock_guard lk(app.mu);
    return app.lastErr;
  }
  std::string lastStop() {
    std::lock_guard lk(app.mu);
    return app.lastStop;
  }

  // Adapters open only once release() is called.
  void hold() {
    std::lock_guard lk(mu);
    holdOpen = true;
  }
  void release() {
    std::lock_guard lk(mu);
    holdOpen = false;
    cv.notify_all();
  }
  // Blocks for up to 5 s until openDevice has been entered at least n times in all; returns false
  // on timeout.
  bool waitOpens(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return opens >= n; });
  }
  std::shared_ptr<testsupport::FakeDevice> device(size_t i) {
    std::lock_guard lk(mu);
    return devices.at(i);
  }
  int openCount() {
    std::lock_guard lk(mu);
    return opens;
  }

  // The members the room server lists for a tunnel's session.
  std::vector<api::MemberInfo> members(const std::shared_ptr<Tunnel>& t) {
    // The tunnel's join grant supplies the session and key under which room "main" stores the
    // session; no session or no member list gives an empty vector.
    auto j = t->Join();
    auto info = svc->store().sessionInfo("main", {j.Session, j.Key});
    if (!info || !info->Members) return {};
    return *info->Members;
  }

  std::unique_ptr<refsvc::RefService> svc;
  std::string dir;
  HttpClient http;
  App app;

  std::mutex mu;  // guards the members below
  std::condition_variable cv;
  bool holdOpen = false;
  Error openErr;  // the adapter cannot be opened while set
  int opens = 0;
  std::vector<std::shared_ptr<testsupport::FakeDevice>> devices;
  std::vector<std::weak_ptr<Tunnel>> seen;
};

TEST_F(Connection, TwoConnectsAtOnce) {
  // hold() keeps the first attempt stalled in the adapter, so the second connect overlaps it.
  hold();
  Error first;
  std::thread a([&] { first = connectApp(std::string("main.") + kRoom, "ann"); });
  ASSERT_TRUE(waitOpens(1));
  // Refused at once, while the first attempt is still held in the adapter.
  EXPECT_EQ(connectApp(std::string("main.") + kRoom, "bob").text(), kAlready);
  EXPECT_TRUE(busy());
  // A refused overlapping connect is not recorded as the application's last error.
  EXPECT_EQ(lastErr(), "");
  release();
  a.join();
  EXPECT_FALSE(first) << first.text();
  ASSERT_NE(attached(), nullptr);
  EXPECT_FALSE(busy());
  // A live tunnel refuses the next one just the same.
  EXPECT_EQ(connectApp(std::string("main.") + kRoom, "bob").text(), kAlready);
  // Both refusals came before any adapter open, so only the first attempt ever opened one.
  EXPECT_EQ(openCount(), 1);
  EXPECT_EQ(lastErr(), "");
}

TEST_F(Connection, EndedTunnelDoesNotBlockANewConnect) {
  ASSERT_FALSE(connectApp(std::string("main.") + kRoom, "ann"));
  auto ended = attached();
  device(0)->Close();  // the adapter vanished: the tunnel stops by itself
  ASSERT_TRUE(waitUntil([&] { return stopped(ended); }));

  // Failed attempts keep the ended tunnel attached, whether the server or
  // the tunnel failed.
  Error e = connectApp(std::string("gone.") + kRoom, "ann");
  ASSERT_TRUE(e);
  EXPECT_EQ(attached(), ended);
  EXPECT_EQ(lastErr(), e.text());
  {
    std::lock_guard lk(mu);
    // With openErr set the next adapter open fails, and connect is expected to return its text
    // unchanged.
    openErr = Error::New("open /dev/net/tun: no such device");
  }
  EXPECT_EQ(connectApp(std::string("main.") + kRoom, "ann").text(), "open /dev/net/tun: no such device");
  EXPECT_EQ(attached(), ended);
  EXPECT_EQ(lastErr(), "open /dev/net/tun: no such device");
  {
    std::lock_guard lk(mu);
    openErr = {};
  }

  {
    std::lock_guard lk(app.mu);
    // Set by hand so the test can check that a successful connect clears it.
    app.lastStop = "adapter closed";
  }
  ASSERT_FALSE(connectApp(std::string("main.") + kRoom, "ann"));
  auto fresh = attached();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, ended);
  EXPECT_FALSE(stopped(fresh));
  EXPECT_EQ(lastErr(), "");
  EXPECT_EQ(lastStop(), "");
}

TEST_F(Connection, UnknownServerIsNotTried) {
  struct Case {
    std::string code;
    std::string want;
  } cases[] = {
      {" nope." + std::string(kRoom) + " ", R"(server "nope" from the room code is offline or unknown)"},
      {"no\"pe." + std::string(kRoom), R"(server "no\"pe" from the room code is offline or unknown)"},
  };
  for (const auto& c : cases) {
    Error e = connectApp(c.code, "ann");
    EXPECT_EQ(e.text(), c.want);
    EXPECT_EQ(lastErr(), c.want);
  }
  // No adapter was opened and nothing is attached: an unknown server ends the attempt before any
  // device work.
  EXPECT_EQ(openCount(), 0);
  EXPECT_EQ(attached(), nullptr);
  EXPECT_FALSE(busy());
}

TEST_F(Connection, NicknameJoinedAndSaved) {
  struct Case {
    std::string given, want;
  } cases[] = {{"", "player"}, {"   ", "   "}, {"zoë", "zoë"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.given + "\"");
    ASSERT_FALSE(connectApp(std::string("main.") + kRoom, c.given));
    auto t = attached();
    ASSERT_NE(t, nullptr);
    auto m = members(t);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].Nick, c.want);
    Config saved;
    loadConfigFile(app.cfgPath, saved);
    EXPECT_EQ(saved.Nickname, c.want);
    // Disconnecting lets the next case connect, since a live tunnel refuses another connect.
    disconnect(app);
  }
}

// Without a server id the registry's suggestion is taken; the whole trimmed
// code is the room code.
TEST_F(Connection, ShareCodeWithoutServer) {
  // The leading spaces and trailing tab are trimmed away, leaving only the room code.
  ASSERT_FALSE(connectApp(std::string("  ") + kRoom + "\t", "ann"));
  auto t = attached();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->APIBase(), svc->servers().at(0).apiUrl);
}

// The service is called without the trailing slashes of api_url: with them
// the join would go to "//v1/join" and fail.
TEST_F(Connection, ApiUrlTrailingSlashes) {
  fake::FakeService registry;
  // The fake registry lists "main" with its real api_url plus two trailing slashes.
  const auto main = svc->servers().at(0);
  registry.on("GET", "/v1/servers",
              fake::Reply::json(R"({"version":1,"servers":[{"id":"main","api_url":")" + main.apiUrl +
                                R"(//","data_addr":")" + main.dataAddr + R"("}]})"));
  {
    std::lock_guard lk(app.mu);
    app.cfg.Registry = registry.url();
  }
  Error e = connectApp(std::string("main.") + kRoom, "ann");
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(attached()->APIBase(), main.apiUrl);
}

TEST_F(Connection, DisconnectDuringAnAttemptDoesNotCancelIt) {
  hold();
  Error result;
  std::thread a([&] { result = connectApp(std::string("main.") + kRoom, "ann"); });
  ASSERT_TRUE(waitOpens(1));
  // Disconnect arrives while the attempt is held in the adapter; the attempt stays busy and, once
  // released, ends with a live tunnel attached.
  disconnect(app);
  EXPECT_TRUE(busy());
  release();
  a.join();
  EXPECT_FALSE(result) << result.text();
  auto t = attached();
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(stopped(t));
}

TEST_F(Connection, UserDisconnectLeavesNoStopMessage) {
  ASSERT_FALSE(connectApp(std::string("main.") + kRoom, "ann"));
  auto t = attached();
  // The grant is kept so the session can still be looked up after the tunnel is gone.
  const auto grant = t->Join();
  disconnect(app);
  EXPECT_EQ(attached(), nullptr);
  EXPECT_EQ(lastStop(), "");
  EXPECT_EQ(t->Stopped(), (std::pair<bool, std::string>{true, "disconnected"}));
  EXPECT_FALSE(svc->store().sessionInfo("main", {grant.Session, grant.Key}).ok()) << "no leave was sent";
  EXPECT_TRUE(device(0)->closed());
  // A second disconnect finds nothing attached and leaves the stopped tunnel's reason as it was.
  disconnect(app);  // nothing attached: nothing happens
  EXPECT_EQ(t->Stopped().second, "disconnected");
}

}  // namespace
}  // namespace quorlen
