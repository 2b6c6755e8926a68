// The server directory against a fake registry on loopback. Round-trip times
// are fixed through the ping seam where the order matters; real connects to
// loopback sockets check the measurement itself.
#include "service/directory.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <map>
#include <mutex>

#include "fakeservice/fake_service.h"
#include "service/http_json.h"
#include "util/fd.h"

namespace quorlen {
namespace {

using fake::FakeService;
using fake::Reply;
using namespace std::chrono_literals;

// What the application provides: settings and the stored list under a mutex.
class MemoryStore : public DirectoryStore {
 public:
  // Returned by settings(); tests change it directly between calls.
  DirectorySettings s;
  // nullopt means there is no stored list, which differs from an empty one.
  std::optional<std::vector<api::ServerInfo>> list;
  // Counts store calls, including calls that store nullopt.
  int stores = 0;

  // Every accessor takes mu, so each reads or replaces the settings and list under one lock.
  DirectorySettings settings() override {
    std::lock_guard lk(mu);
    return s;
  }
  // Compares ids exactly, case included; the first match wins and no stored list means no match.
  std::optional<api::ServerInfo> find(const std::string& id) override {
    std::lock_guard lk(mu);
    if (!list) return std::nullopt;
    for (const auto& sv : *list) {
      if (sv.ID == id) return sv;
    }
    return std::nullopt;
  }
  void store(std::optional<std::vector<api::ServerInfo>> l) override {
    std::lock_guard lk(mu);
    list = std::move(l);
    ++stores;
  }
  // Returns ids in stored order; both no list and an empty list give an empty vector.
  std::vector<std::string> ids() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    if (list) {
      for (const auto& sv : *list) out.push_back(sv.ID);
    }
    return out;
  }

 private:
  std::mutex mu;
};

// Fixed times per data address; addresses not listed do not answer.
PingFunc fixedTimes(std::map<std::string, std::chrono::nanoseconds> times) {
  // The lambda owns the map and looks addresses up by exact string. Any address not in the map
  // yields the error "no reply".
  return [times = std::move(times)](const std::string& addr) -> Result<std::chrono::nanoseconds> {
    auto it = times.find(addr);
    if (it == times.end()) return Error::New("no reply");
    return it->second;
  };
}

std::string serversJson(const std::vector<std::pair<std::string, std::string>>& idAddr) {
  std::string out = R"({"version":3,"changed":true,"servers":[)";
  for (size_t i = 0; i < idAddr.size(); ++i) {
    if (i) out += ",";
    out += R"({"id":")" + idAddr[i].first + R"(","api_url":"http://api.)" + idAddr[i].first + R"(.test/","data_addr":")" +
           idAddr[i].second + R"("})";
  }
  return out + "]}";
}

api::ServerInfo server(std::string id) {
  api::ServerInfo s;
  s.ID = std::move(id);
  return s;
}

// The FakeService is destroyed on return, so its port has no listener and connects to it are
// expected to be refused.
uint16_t closedPort() {
  FakeService gone;
  return gone.port();
}

class DirectoryTest : public ::testing::Test {
 protected:
  FakeService registry;
  MemoryStore store;
  // Points the registry setting at the fake before every test.
  void SetUp() override { store.s.registry = registry.url(); }
};

TEST_F(DirectoryTest, RefreshSortsMeasuredFirstUnmeasuredLastInRegistryOrder) {
  registry.on("GET", "/v1/servers",
              Reply::json(serversJson({{"far", "far:1"}, {"dark1", "dark1:1"}, {"near", "near:1"}, {"dark2", "dark2:1"}})));
  // Through rttMillis, 30 ms becomes RTTms 31 and 5 ms becomes 6. The two unanswered servers keep
  // 0 and go last, in registry order.
  auto got = refreshServers(store, fixedTimes({{"far:1", 30ms}, {"near:1", 5ms}}));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"near", "far", "dark1", "dark2"}));
  EXPECT_EQ((**got)[0].RTTms, 6);
  EXPECT_EQ((**got)[1].RTTms, 31);
  EXPECT_EQ((**got)[2].RTTms, 0);
  EXPECT_EQ(**got, *store.list);
  const auto reqs = registry.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/servers");
  EXPECT_EQ(reqs[0].headerCount("Authorization"), 0u);
}

TEST_F(DirectoryTest, RefreshMeasuresRealConnections) {
  FakeService dataEndpoint;  // accepts TCP connections; the measurement sends nothing
  // A loopback port with nothing listening, so its connect fails.
  const std::string dead = "127.0.0.1:" + std::to_string(closedPort());
  registry.on("GET", "/v1/servers", Reply::json(serversJson({{"dead", dead}, {"live", dataEndpoint.hostPort()}})));
  auto got = refreshServers(store);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"live", "dead"}));
  // Any answer is at least 1, because rttMillis adds one.
  EXPECT_GE((**got)[0].RTTms, 1);
  EXPECT_EQ((**got)[1].RTTms, 0);
  // Measuring is a bare TCP connect, so no HTTP request reaches the endpoint.
  EXPECT_EQ(dataEndpoint.requests().size(), 0u);
}

TEST_F(DirectoryTest, ReplyWithoutServersStoresNoList) {
  store.list = std::vector<api::ServerInfo>{server("old")};
  // A reply without a servers field still succeeds, and it replaces the old stored list with
  // nothing.
  registry.on("GET", "/v1/servers", Reply::json(R"({"version":4})"));
  auto got = refreshServers(store, fixedTimes({}));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_FALSE(store.list);
}

TEST_F(DirectoryTest, FailedRefreshKeepsTheStoredList) {
  registry.on("GET", "/v1/servers", Reply::json(serversJson({{"b", "b:1"}, {"a", "a:1"}})));
  ASSERT_TRUE(refreshServers(store, fixedTimes({{"a:1", 1ms}, {"b:1", 2ms}})));
  const auto before = store.list;
  // A 503 reply: its error message becomes the error text as an httpErr, and the stored list from
  // the first refresh must stay unchanged.
  registry.on("GET", "/v1/servers", Reply::json(R"({"error":"registry is resting"})", 503));
  auto got = refreshServers(store, fixedTimes({}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "registry is resting");
  ASSERT_NE(as<httpErr>(got.error()), nullptr);
  EXPECT_EQ(store.list, before);
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"a", "b"}));
}

TEST(RttMillis, WholeMillisecondsPlusOne) {
  // Truncates to whole milliseconds and adds one: 12700 us becomes 12, then 13; 0 becomes 1; 2 s
  // becomes 2001.
  EXPECT_EQ(rttMillis(400us), 1);
  EXPECT_EQ(rttMillis(12700us), 13);
  EXPECT_EQ(rttMillis(0ns), 1);
  EXPECT_EQ(rttMillis(2s), 2001);
}

TEST(PingData, OpenPortAnswersOthersDoNot) {
  FakeService open;
  auto t = pingData(open.hostPort(), 500ms);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_GT(t->count(), 0);
  auto byName = pingData("localhost:" + std::to_string(open.port()), 500ms);  // resolved, tried address by address
  EXPECT_TRUE(byName) << byName.error().text();
  // A refused port, a missing port, an unclosed bracket and an empty string all fail with the same
  // "no reply".
  for (const std::string& bad : {"127.0.0.1:" + std::to_string(closedPort()), std::string("127.0.0.1"),
                                std::string("[::1"), std::string("")}) {
    auto r = pingData(bad, 500ms);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "no reply");
  }
  EXPECT_EQ(open.requests().size(), 0u);
}

// A listener whose accept queue is full drops new connection requests, so
// connects to it wait until their time-out.
TEST(PingData, SilentAddressGivesUpAtTheLimit) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Backlog 0 and accept is never called, so the filler connects below occupy the accept queue.
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    (void)::connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  pollfd p{fillers[0].get(), POLLOUT, 0};
  // Waits until the first filler has connected, so the queue is known to be full before timing
  // starts.
  ASSERT_EQ(::poll(&p, 1, 2000), 1);

  const auto start = std::chrono::steady_clock::now();
  // A 200 ms limit over three attempts gives at least 600 ms.
  auto r = pingData("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 200ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no reply");
  EXPECT_GE(took, 600ms);  // three attempts, each waiting out its limit
  EXPECT_LT(took, 3s);     // and not the default 2 s each
}

TEST_F(DirectoryTest, LookupHitCostsNoCall) {
  // Two ids that differ only in case; the exact match comes from the stored list without any
  // registry call.
  store.list = std::vector<api::ServerInfo>{server("main"), server("Main")};
  auto hit = serverByID(store, "Main", fixedTimes({}));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->ID, "Main");
  EXPECT_EQ(registry.requests().size(), 0u);
}

TEST_F(DirectoryTest, LookupMissRefreshesOnce) {
  registry.on("GET", "/v1/servers", Reply::json(serversJson({{"eu.west", "e:1"}})));
  // The id is missing from the empty store, so one refresh runs and supplies it.
  auto hit = serverByID(store, "eu.west", fixedTimes({}));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->APIURL, "http://api.eu.west.test/");
  EXPECT_EQ(registry.count("GET", "/v1/servers"), 1u);

  registry.clearRequests();
  // An empty id and a case-changed id each miss, and each triggers one more refresh, giving two
  // registry calls.
  EXPECT_FALSE(serverByID(store, "", fixedTimes({})));
  EXPECT_FALSE(serverByID(store, "EU.WEST", fixedTimes({})));
  EXPECT_EQ(registry.count("GET", "/v1/servers"), 2u);
}

TEST_F(DirectoryTest, LookupWhileRegistryDownIsNotFoundAndKeepsTheList) {
  store.list = std::vector<api::ServerInfo>{server("main")};
  // With the registry failing, the miss returns nothing, store is never called and the old list
  // survives.
  registry.on("GET", "/v1/servers", Reply::withStatus(502, "", "<html>down</html>"));
  EXPECT_FALSE(serverByID(store, "other", fixedTimes({})));
  EXPECT_EQ(registry.count("GET", "/v1/servers"), 1u);
  EXPECT_EQ(store.stores, 0);
  EXPECT_EQ(store.ids(), std::vector<std::string>{"main"});
}

TEST_F(DirectoryTest, ConfiguredServerIsLookedUpByExactId) {
  registry.on("GET", "/v1/servers", Reply::json(serversJson({{"auto2", "x:1"}})));
  // Any setting other than "" or "auto" is looked up as an exact id through the full list, not
  // through suggestions.
  store.s.server = "auto2";
  auto got = chosenServer(store, fixedTimes({}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ID, "auto2");

  // Only "" and lower-case "auto" mean automatic; "Auto" is a server id.
  store.s.server = "Auto";
  registry.clearRequests();
  auto miss = chosenServer(store, fixedTimes({}));
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().text(), "server \"Auto\" is not available");
  EXPECT_EQ(registry.count("GET", "/v1/servers"), 1u);
  EXPECT_EQ(registry.count("GET", "/v1/servers/suggest"), 0u);

  store.s.server = "odd\"id\n";
  // The message quotes the id with the quote and the newline escaped.
  EXPECT_EQ(chosenServer(store, fixedTimes({})).error().text(), "server \"odd\\\"id\\n\" is not available");
}

TEST_F(DirectoryTest, AutomaticChoiceTakesTheFastestSuggestion) {
  struct Case {
    const char* name;
    std::map<std::string, std::chrono::nanoseconds> times;
    std::string want;
  };
  // The fastest ping wins. A tie goes to the earlier suggestion. With no answers the first
  // suggestion is taken, and a lone answerer wins even at 1900 ms.
  const Case cases[] = {
      {"fastest wins", {{"a:1", 9ms}, {"b:1", 3ms}, {"c:1", 4ms}}, "b"},
      {"tie goes to the first listed", {{"a:1", 9ms}, {"b:1", 3ms}, {"c:1", 3ms}}, "b"},
      {"none answers: the first", {}, "a"},
      {"only the last answers", {{"c:1", 1900ms}}, "c"},
  };
  registry.on("GET", "/v1/servers/suggest", Reply::json(serversJson({{"a", "a:1"}, {"b", "b:1"}, {"c", "c:1"}})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* setting : {"", "auto"}) {
      store.s.server = setting;
      auto got = chosenServer(store, fixedTimes(c.times));
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->ID, c.want);
      // The chosen server carries no measured RTTms.
      EXPECT_EQ(got->RTTms, 0);
    }
  }
  // Automatic choice neither stores the suggestions nor fetches the full list.
  EXPECT_EQ(store.stores, 0);
  EXPECT_EQ(registry.count("GET", "/v1/servers"), 0u);
}

TEST_F(DirectoryTest, SuggestionQueryCarriesTheEscapedRegion) {
  registry.on("GET", "/v1/servers/suggest", Reply::json(serversJson({{"a", "a:1"}})));
  store.s.region = "";
  ASSERT_TRUE(chosenServer(store, fixedTimes({})));
  store.s.region = "eu west&x=1";
  ASSERT_TRUE(chosenServer(store, fixedTimes({})));
  const auto reqs = registry.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Without a region only n=3 is sent. The region is form-encoded: space becomes +, & becomes %26
  // and = becomes %3D.
  EXPECT_EQ(reqs[0].target, "/v1/servers/suggest?n=3");
  EXPECT_EQ(reqs[1].target, "/v1/servers/suggest?n=3&region=eu+west%26x%3D1");
  EXPECT_EQ(reqs[1].headerCount("Authorization"), 0u);
}

TEST_F(DirectoryTest, AutomaticChoiceFailures) {
  // An empty, missing or null servers field all give the same "no available servers" error.
  for (const char* body : {R"({"servers":[]})", R"({"version":1})", R"({"servers":null})"}) {
    SCOPED_TRACE(body);
    registry.on("GET", "/v1/servers/suggest", Reply::json(body));
    auto got = chosenServer(store, fixedTimes({}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "the registry has no available servers right now");
  }
  // An error status passes the registry's message through unchanged.
  registry.on("GET", "/v1/servers/suggest", Reply::json(R"({"error":"region unknown"})", 400));
  auto got = chosenServer(store, fixedTimes({}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "region unknown");
}

TEST(SplitShareCode, LastDotSplits) {
  struct Case {
    std::string code, server, room;
  };
  const Case cases[] = {
      {"  main.ABCDE-FGHIJ \t", "main", "ABCDE-FGHIJ"},
      {"ABCDE-FGHIJ", "", "ABCDE-FGHIJ"},
      {"eu.west.ABCDE", "eu.west", "ABCDE"},
      {"main.", "main", ""},
      {".ABCDE", "", "ABCDE"},
      {"", "", ""},
      {"\u00a0main.ABCDE\u3000\n", "main", "ABCDE"},
      {"main. ABCDE", "main", " ABCDE"},
  };
  for (const Case& c : cases) {
    auto [server, room] = splitShareCode(c.code);
    EXPECT_EQ(server, c.server) << c.code;
    EXPECT_EQ(room, c.room) << c.code;
  }
}

}  // namespace
}  // namespace quorlen
