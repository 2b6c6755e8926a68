// The registry and room-server APIs over real HTTP on loopback, read back
// through the project's own records.
#include <gtest/gtest.h>

#include <regex>

#include "api/records.h"
#include "refservice/service.h"
#include "test_http.h"
#include "test_peer.h"
#include "util/hex.h"

namespace quorlen::refsvc {
namespace {

using testing::httpCall;
using testing::HttpReply;

// Decodes the reply body into T. A decode error is a non-fatal failure that returns a
// value-initialized T, so later checks fail instead of crashing.
template <class T>
T decoded(const HttpReply& r) {
  T out{};
  Error e = json::decodeText(r.body, out);
  EXPECT_FALSE(e) << e.text() << " in " << r.body;
  return out;
}

// The Message field of an error reply, or an empty string if the body is not one.
std::string errorText(const HttpReply& r) { return decoded<api::ErrorReply>(r).Message; }

// Two servers with regions, alice holding 100 quorl days and bob none, and two fixed rooms on main
// with capacities 3 and 8. Tests rely on these numbers when they work out costs and when a room is
// full.
ServiceConfig baseConfig() {
  ServiceConfig cfg;
  cfg.servers = {ServerSetup{"main", "ir"}, ServerSetup{"eu.west", "eu"}};
  cfg.accounts = {{"alice", "correct horse", 100}, {"bob", "battery staple", 0}};
  cfg.adminToken = "admin-secret";
  cfg.rooms = {FixedRoom{"main", "FIXED-ROOMA", 3}, FixedRoom{"main", "FIXED-ROOMB", 8}};
  cfg.data.tickMs = 20;
  return cfg;
}

// Starts a fresh service for every test. If start fails, the ASSERT in startWith records a fatal
// failure during SetUp, and gtest then skips the test body instead of running it with a null svc.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { startWith(baseConfig()); }
  void startWith(ServiceConfig cfg) {
    auto r = RefService::start(std::move(cfg));
    ASSERT_TRUE(r.ok()) << r.error().text();
    svc = std::move(*r);
  }
  std::string reg(const std::string& path) { return svc->registryUrl() + path; }
  // Looks up a server's API base by id. An unknown id yields just the path, so the call goes
  // nowhere useful.
  std::string api(const std::string& id, const std::string& path) {
    for (const auto& s : svc->servers())
      if (s.id == id) return s.apiUrl + path;
    return "";
  }
  // Splices user and password into the JSON as they are and returns the token, which is empty if
  // the login failed.
  std::string login(const std::string& user, const std::string& pw) {
    auto r = httpCall("POST", reg("/v1/login"), R"({"Username":")" + user + R"(","Password":")" + pw + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return decoded<api::LoginResponse>(r).Token;
  }
  api::AccountInfo account(const std::string& token) {
    auto r = httpCall("GET", reg("/v1/account"), "", token);
    EXPECT_EQ(r.status, 200) << r.body;
    return decoded<api::AccountInfo>(r);
  }
  // Joins are always made on main; the mode defaults to tun.
  api::JoinResponse join(const std::string& code, const std::string& nick, const std::string& mode = "tun") {
    auto r = httpCall("POST", api("main", "/v1/join"),
                      R"({"code":")" + code + R"(","nickname":")" + nick + R"(","mode":")" + mode + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return decoded<api::JoinResponse>(r);
  }
  HttpReply admin(const std::string& method, const std::string& path) {
    return httpCall(method, svc->adminUrl() + path, "", "admin-secret");
  }

  std::unique_ptr<RefService> svc;
};

// The list keeps the config's order. DataAddr is loopback plus the endpoint's port, and Rooms
// counts main's two fixed rooms. Suggestions rank eu.west ahead once main has a member, filter by
// region (an unknown region gives none), and reject a non-numeric n with 400.
TEST_F(ServiceTest, RegistryListsAndSuggestsServers) {
  auto list = decoded<api::ServerList>(httpCall("GET", reg("/v1/servers")));
  ASSERT_TRUE(list.Servers);
  ASSERT_EQ(list.Servers->size(), 2u);
  const auto& m = (*list.Servers)[0];
  EXPECT_EQ(m.ID, "main");
  EXPECT_EQ(m.Region, "ir");
  EXPECT_EQ(m.APIURL, api("main", ""));
  EXPECT_EQ(m.DataAddr, "127.0.0.1:" + std::to_string(svc->endpoint("main")->port()));
  EXPECT_EQ(m.Rooms, 2);
  EXPECT_FALSE(m.LastSeen.isZero());

  // A member in main makes eu.west the better suggestion.
  join("FIXED-ROOMB", "p");
  auto best = decoded<api::ServerList>(httpCall("GET", reg("/v1/servers/suggest?n=1")));
  ASSERT_TRUE(best.Servers);
  ASSERT_EQ(best.Servers->size(), 1u);
  EXPECT_EQ((*best.Servers)[0].ID, "eu.west");
  auto ir = decoded<api::ServerList>(httpCall("GET", reg("/v1/servers/suggest?n=3&region=ir")));
  ASSERT_TRUE(ir.Servers);
  ASSERT_EQ(ir.Servers->size(), 1u);
  EXPECT_EQ((*ir.Servers)[0].ID, "main");
  auto none = decoded<api::ServerList>(httpCall("GET", reg("/v1/servers/suggest?n=3&region=mars")));
  EXPECT_TRUE(!none.Servers || none.Servers->empty());
  EXPECT_EQ(httpCall("GET", reg("/v1/servers/suggest?n=abc")).status, 400);
}

// A wrong password, an unknown user and an empty password all get the same 401 message. A body
// that is not JSON gets 400. After logout the same token is rejected like any unknown one.
TEST_F(ServiceTest, LoginAccountAndLogout) {
  // The page's lower-case keys fill the request as well as the written capitals.
  auto r = httpCall("POST", reg("/v1/login"), R"({"username":"alice","password":"correct horse"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto resp = decoded<api::LoginResponse>(r);
  EXPECT_EQ(resp.Account.Username, "alice");
  EXPECT_DOUBLE_EQ(resp.Account.QuorlDays, 100);
  EXPECT_TRUE(resp.Account.TrialAvailable);
  EXPECT_EQ(account(resp.Token), resp.Account);

  for (const char* body : {R"({"Username":"alice","Password":"wrong"})", R"({"Username":"nobody","Password":"x"})",
                           R"({"Username":"alice","Password":""})"}) {
    auto bad = httpCall("POST", reg("/v1/login"), body);
    EXPECT_EQ(bad.status, 401) << body;
    EXPECT_EQ(errorText(bad), "invalid username or password");
  }
  EXPECT_EQ(httpCall("POST", reg("/v1/login"), "not json").status, 400);

  auto unauth = httpCall("GET", reg("/v1/account"), "", "not-a-token");
  EXPECT_EQ(unauth.status, 401);
  EXPECT_EQ(errorText(unauth), "invalid or expired token");
  EXPECT_EQ(httpCall("GET", reg("/v1/account")).status, 401);

  EXPECT_EQ(httpCall("POST", reg("/v1/logout"), "", resp.Token).status / 100, 2);
  EXPECT_EQ(httpCall("GET", reg("/v1/account"), "", resp.Token).status, 401);
}

// The total is capacity × days × 50000, so 4 × 3 gives 600000, and the quorl-day cost is capacity
// × days = 12. A missing parameter, zero capacity, a non-number, a negative value or an
// overflowing day count all give 400 with a message.
TEST_F(ServiceTest, QuoteAndPricing) {
  auto q = httpCall("GET", reg("/v1/quote?capacity=4&days=3"));
  ASSERT_EQ(q.status, 200);
  auto v = json::parseAll(q.body);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->get("total_irr")->text, std::to_string(4 * 3 * 50000));
  EXPECT_EQ(v->get("quorl_days")->text, "12");
  for (const char* query : {"capacity=4", "days=3", "capacity=0&days=3", "capacity=4&days=x", "capacity=4&days=-1",
                            "capacity=4&days=99999999999999999999"}) {
    auto bad = httpCall("GET", reg(std::string("/v1/quote?") + query));
    EXPECT_EQ(bad.status, 400) << query;
    EXPECT_FALSE(errorText(bad).empty());
  }
  auto p = httpCall("GET", reg("/v1/pricing"));
  ASSERT_EQ(p.status, 200);
  EXPECT_TRUE(json::parseAll(p.body)->isObject());
}

// Checkout needs a token and a positive day count, and returns a /pay/ URL. A GET of that page
// only shows the form. The first POST credits the days, a second POST gets 409, and an unknown pay
// id gets 404.
TEST_F(ServiceTest, CheckoutPageCreditsOnce) {
  const std::string bob = login("bob", "battery staple");
  EXPECT_EQ(httpCall("POST", reg("/v1/billing/checkout"), R"({"quorl_days":5})").status, 401);
  EXPECT_EQ(httpCall("POST", reg("/v1/billing/checkout"), R"({"quorl_days":0})", bob).status, 400);
  auto c = httpCall("POST", reg("/v1/billing/checkout"), R"({"quorl_days":5})", bob);
  ASSERT_EQ(c.status, 200) << c.body;
  auto obj = json::parseAll(c.body);
  const std::string url = obj->get("url")->text;
  ASSERT_EQ(url.rfind(svc->registryUrl() + "/pay/", 0), 0u) << url;

  auto page = httpCall("GET", url);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.header("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("<form method=\"post\""), std::string::npos);
  EXPECT_DOUBLE_EQ(account(bob).QuorlDays, 0);

  EXPECT_EQ(httpCall("POST", url, "", "", {{"Content-Type", "application/x-www-form-urlencoded"}}).status, 200);
  EXPECT_DOUBLE_EQ(account(bob).QuorlDays, 5);
  EXPECT_EQ(httpCall("POST", url).status, 409);  // a second click pays nothing
  EXPECT_DOUBLE_EQ(account(bob).QuorlDays, 5);
  EXPECT_EQ(httpCall("GET", reg("/pay/0123456789abcdef")).status, 404);
}

// A trial ignores the capacity asked for and gets 3. Its code is "main." plus two groups of five
// capital letters, and each account gets only one trial. bob, with 0 days, cannot pay 4 × 2 = 8
// days (402), while alice pays 8 of her 100 and her room lasts exactly 2 × 86400 seconds.
TEST_F(ServiceTest, TrialAndPaidRooms) {
  const std::string alice = login("alice", "correct horse");
  const std::string bob = login("bob", "battery staple");
  auto trial = httpCall("POST", api("main", "/v1/rooms"), R"({"name":"lan","capacity":10,"days":9,"trial":true})", bob);
  ASSERT_EQ(trial.status / 100, 2) << trial.body;
  auto t = decoded<api::RoomInfo>(trial);
  EXPECT_EQ(t.Capacity, 3);
  EXPECT_TRUE(t.Trial);
  EXPECT_TRUE(std::regex_match(t.Code, std::regex(R"(main\.[A-Z]{5}-[A-Z]{5})"))) << t.Code;
  EXPECT_FALSE(account(bob).TrialAvailable);
  auto again = httpCall("POST", api("main", "/v1/rooms"), R"({"name":"x","capacity":3,"days":1,"trial":true})", bob);
  EXPECT_EQ(again.status, 409);

  auto poor = httpCall("POST", api("main", "/v1/rooms"), R"({"name":"big","capacity":4,"days":2,"trial":false})", bob);
  EXPECT_EQ(poor.status, 402);
  EXPECT_NE(errorText(poor).find("insufficient balance"), std::string::npos);
  EXPECT_EQ(httpCall("POST", api("main", "/v1/rooms"), R"({"name":"big","capacity":4,"days":2})").status, 401);
  EXPECT_EQ(httpCall("POST", api("main", "/v1/rooms"), R"({"name":"","capacity":4,"days":2})", alice).status, 400);

  auto paid = httpCall("POST", api("main", "/v1/rooms"), R"({"name":"big","capacity":4,"days":2,"trial":false})", alice);
  ASSERT_EQ(paid.status / 100, 2) << paid.body;
  auto p = decoded<api::RoomInfo>(paid);
  EXPECT_DOUBLE_EQ(account(alice).QuorlDays, 100 - 8);
  EXPECT_EQ(p.PerDayIRR, 4 * 50000);
  EXPECT_EQ(p.Expires.unixSec - p.Created.unixSec, 2 * 86400);

  // Room lists are per server, so eu.west answers an empty JSON array for the same account.
  auto mine = httpCall("GET", api("main", "/v1/rooms"), "", alice);
  ASSERT_EQ(mine.status, 200);
  auto rooms = decoded<std::vector<api::RoomInfo>>(mine);
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms[0].ID, p.ID);
  EXPECT_EQ(httpCall("GET", api("eu.west", "/v1/rooms"), "", alice).body, "[]");

  auto resized = httpCall("PATCH", api("main", "/v1/rooms/" + p.ID), R"({"capacity":6})", alice);
  ASSERT_EQ(resized.status, 200) << resized.body;
  EXPECT_EQ(decoded<api::RoomInfo>(resized).Capacity, 6);
  // Another account's room answers 404, the same as a missing room.
  EXPECT_EQ(httpCall("PATCH", api("main", "/v1/rooms/" + p.ID), R"({"capacity":6})", bob).status, 404);

  auto extended = httpCall("POST", api("main", "/v1/rooms/" + p.ID + "/extend"), R"({"days":1})", alice);
  ASSERT_EQ(extended.status, 200) << extended.body;
  EXPECT_EQ(decoded<api::RoomInfo>(extended).Expires.unixSec, p.Expires.unixSec + 86400);

  EXPECT_EQ(httpCall("DELETE", api("main", "/v1/rooms/" + p.ID), "", bob).status, 404);
  EXPECT_EQ(httpCall("DELETE", api("main", "/v1/rooms/" + p.ID), "", alice).status, 204);
  // substr(5) strips the "main." prefix. A deleted room's code then no longer joins.
  auto gone = httpCall("POST", api("main", "/v1/join"),
                       R"({"code":")" + p.Code.substr(5) + R"(","nickname":"n","mode":"tun"})");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(errorText(gone), "room not found");
}

// Contributing costs the room's capacity times the days, 3 × 2 = 6 here, and pushes the expiry by
// one day per day paid. The code matches with or without the server prefix and in any letter case.
TEST_F(ServiceTest, ContributionExtendsSomebodysRoom) {
  const std::string alice = login("alice", "correct horse");
  auto fixed = httpCall("POST", api("main", "/v1/contribute"), R"({"code":"FIXED-ROOMA","days":2})", alice);
  ASSERT_EQ(fixed.status, 200) << fixed.body;
  auto before = decoded<api::RoomInfo>(fixed);
  EXPECT_EQ(before.Contributors, 1);
  EXPECT_DOUBLE_EQ(account(alice).QuorlDays, 100 - 3 * 2);
  auto more = httpCall("POST", api("main", "/v1/contribute"), R"({"code":"main.fixed-rooma","days":1})", alice);
  ASSERT_EQ(more.status, 200) << more.body;
  EXPECT_EQ(decoded<api::RoomInfo>(more).Expires.unixSec, before.Expires.unixSec + 86400);
  EXPECT_EQ(httpCall("POST", api("main", "/v1/contribute"), R"({"code":"NOPE-NOPE","days":1})", alice).status, 404);
  EXPECT_EQ(httpCall("POST", api("main", "/v1/contribute"), R"({"code":"FIXED-ROOMA","days":1})").status, 401);
}

// With extendAnswersBody off, a successful extend answers 204 with an empty body. The test builds
// its own service to change that one setting.
TEST(ServiceExtend, CanAnswerWithoutABody) {
  ServiceConfig cfg = baseConfig();
  cfg.extendAnswersBody = false;
  auto svc = RefService::start(cfg);
  ASSERT_TRUE(svc.ok()) << svc.error().text();
  auto login = httpCall("POST", (*svc)->registryUrl() + "/v1/login", R"({"Username":"alice","Password":"correct horse"})");
  const std::string token = decoded<api::LoginResponse>(login).Token;
  const std::string base = (*svc)->servers()[0].apiUrl;
  auto room = decoded<api::RoomInfo>(httpCall("POST", base + "/v1/rooms", R"({"name":"r","capacity":2,"days":1})", token));
  auto r = httpCall("POST", base + "/v1/rooms/" + room.ID + "/extend", R"({"days":1})", token);
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
}

// A join gets a hex session id of up to 16 digits and a 64-digit hex key. It also gets the main
// endpoint's certificate hash, a /24 address under 198.19, MTU 1400 and the room name without its
// server prefix. Codes match in any case, with or without "main.", and the fourth join of the
// capacity-3 room gets 409.
TEST_F(ServiceTest, JoinGrantsSessionsUntilTheRoomIsFull) {
  auto a = join("fixed-rooma", "ali");  // codes match in any letter case
  EXPECT_TRUE(std::regex_match(a.Session, std::regex("[0-9a-f]{1,16}"))) << a.Session;
  EXPECT_TRUE(std::regex_match(a.Key, std::regex("[0-9a-f]{64}"))) << a.Key;
  EXPECT_EQ(a.CertSHA256, svc->endpoint("main")->certSha256());
  EXPECT_TRUE(std::regex_match(a.IP, std::regex(R"(198\.19\.\d+\.\d+)"))) << a.IP;
  EXPECT_EQ(a.Prefix, 24);
  EXPECT_EQ(a.MTU, 1400);
  EXPECT_EQ(a.DataAddr, svc->servers()[0].dataAddr);
  EXPECT_EQ(a.RoomName, "FIXED-ROOMA");
  EXPECT_EQ(a.Mode, "tun");
  EXPECT_FALSE(a.Expires.isZero());
  auto b = join("FIXED-ROOMA", "bea", "tap");
  auto c = join("main.FIXED-ROOMA", "cem");
  EXPECT_NE(a.IP, b.IP);
  EXPECT_NE(b.IP, c.IP);
  EXPECT_NE(a.Session, b.Session);
  auto full = httpCall("POST", api("main", "/v1/join"), R"({"code":"FIXED-ROOMA","nickname":"d","mode":"tun"})");
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(errorText(full), "room is full");

  // An unknown mode or an empty nickname gives 400, as do a code of the wrong type and an empty
  // body. An unknown code gives 404, and every one of these carries an error message.
  struct Bad {
    const char* body;
    int status;
  } bad[] = {{R"({"code":"FIXED-ROOMB","nickname":"d","mode":"wifi"})", 400},
             {R"({"code":"FIXED-ROOMB","nickname":"","mode":"tun"})", 400},
             {R"({"code":"NOPE-NOPE","nickname":"d","mode":"tun"})", 404},
             {R"({"code":5})", 400},
             {"", 400}};
  for (const auto& tc : bad) {
    auto r = httpCall("POST", api("main", "/v1/join"), tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body;
    EXPECT_FALSE(errorText(r).empty()) << tc.body;
  }
  // The same code on another server is another room.
  EXPECT_EQ(httpCall("POST", api("eu.west", "/v1/join"), R"({"code":"FIXED-ROOMA","nickname":"d","mode":"tun"})").status,
            404);

  // The session/info and leave calls authenticate with the join's session id and key in the body.
  auto auth = [](const api::JoinResponse& j, const std::string& key) {
    return R"({"session":")" + j.Session + R"(","key":")" + key + R"("})";
  };
  auto info = httpCall("POST", api("main", "/v1/session/info"), auth(b, b.Key));
  ASSERT_EQ(info.status, 200) << info.body;
  auto si = decoded<api::SessionInfo>(info);
  EXPECT_EQ(si.RoomName, "FIXED-ROOMA");
  EXPECT_EQ(si.Capacity, 3);
  ASSERT_TRUE(si.Members);
  ASSERT_EQ(si.Members->size(), 3u);
  // Members are listed in join order, so bea, the second to join, is at index 1.
  EXPECT_EQ((*si.Members)[1], (api::MemberInfo{"bea", b.IP, "tap"}));
  // Someone else's key is answered like an unknown session, with 404.
  EXPECT_EQ(httpCall("POST", api("main", "/v1/session/info"), auth(b, a.Key)).status, 404);

  EXPECT_EQ(httpCall("POST", api("main", "/v1/leave"), auth(b, b.Key)).status / 100, 2);
  EXPECT_EQ(httpCall("POST", api("main", "/v1/session/info"), auth(b, b.Key)).status, 404);
  // Leaving frees both the place and the address, so the next joiner gets b's old IP.
  auto d = join("FIXED-ROOMA", "dan");  // the place and the address are free again
  EXPECT_EQ(d.IP, b.IP);
}

}  // namespace
}  // namespace quorlen::refsvc
