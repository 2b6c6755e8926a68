// A registry that stalls, sends a huge reply or sends garbage: the call that
// met it fails with a message, the control API stays responsive meanwhile,
// and memory stays bounded.
#include <future>

#include "program_fixture.h"

namespace quorlen::hardening {
namespace {

TEST_F(Program, SlowRegistryDoesNotBlockTheState) {
  // The reply waits long enough for the checks below to see the call still pending.
  fake::Reply slow = fake::Reply::json(R"({"version":1,"servers":[]})");
  slow.delay = std::chrono::seconds(3);
  registry.on("GET", "/v1/servers", slow);
  // The program may have asked the registry already at start.
  const size_t before = registry.requests().size();
  auto refresh = std::async(std::launch::async, [&] {
    UniqueFd conn = connectLoopback(port);
    const std::string req = raw("POST", "/api/refresh", auth({"Connection: close"}));
    if (!conn.valid() || ::send(conn.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      return std::string();
    return readAll(conn.get(), std::chrono::seconds(30));
  });
  ASSERT_TRUE(registry.waitForRequests(before + 1, std::chrono::seconds(10)));
  // The registry holds the refresh; the state and the page are still answered.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(stateStatus(), 200);
  auto page = roundTrip(raw("GET", "/", {"Host: " + addr}));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(refresh.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "refresh did not wait";
  std::string answer = refresh.get();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 300);
}

TEST_F(Program, BadRegistryRepliesFailTheCallCleanly) {
  struct Case {
    const char* name;
    fake::Reply reply;
  } cases[] = {
      {"invalid JSON", fake::Reply::json(R"({"servers":[{"id":)")},
      {"wrong types", fake::Reply::json(R"({"servers":{"id":"x"}})")},
      {"nesting 100000 deep", fake::Reply::json(std::string(100000, '[') + std::string(100000, ']'))},
      {"100 MB reply", fake::Reply::json(R"({"servers":[],"pad":")" + std::string(100 << 20, 'a') + "\"}")},
      {"HTML error page", fake::Reply::withStatus(502, "Bad Gateway", "<html>bad</html>")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry.on("GET", "/v1/servers", std::move(c.reply));
    // Read with a long limit: the fake service takes a while to send 100 MB.
    UniqueFd conn = connectLoopback(port);
    ASSERT_TRUE(conn.valid());
    const std::string req = raw("POST", "/api/refresh", auth({"Connection: close"}));
    ASSERT_EQ(::send(conn.get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string answer = readAll(conn.get(), std::chrono::seconds(60));
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer.substr(0, 300);
    EXPECT_NE(answer.find("{\"error\":\""), std::string::npos) << answer.substr(0, 300);
    EXPECT_EQ(stateStatus(), 200);
  }
  // The 100 MB reply was cut off, not held whole (nor twice).
  EXPECT_LT(procMemKiB(pid(), "VmHWM"), kMemoryScale * 200 * 1024);
}

}  // namespace
}  // namespace quorlen::hardening
