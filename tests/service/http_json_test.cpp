// httpJSON against a real HTTP server on loopback.
#include "service/http_json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "api/records.h"
#include "fakeservice/fake_service.h"

namespace quorlen {
namespace {

using fake::FakeService;
using fake::Reply;
using namespace std::chrono_literals;

// Sets only the time-out; every other option keeps its default.
HttpClientOptions quickOptions(std::chrono::milliseconds timeout = 10s) {
  HttpClientOptions o;
  o.timeout = timeout;
  return o;
}

class HttpJsonTest : public ::testing::Test {
 protected:
  FakeService svc;
  // One client is shared by all calls in a test, so connection reuse can be observed.
  HttpClient client{quickOptions()};
  std::string url(const std::string& path) { return svc.url() + path; }
};

TEST_F(HttpJsonTest, SuccessReadsOneValueIntoTheTarget) {
  // Text after the first JSON value is ignored. A false Error means success.
  svc.on("GET", "/v1/servers", Reply::json(R"({"servers":[{"ID":"main","data_addr":"h:1"}]} trailing text)"));
  api::ServerList list;
  ASSERT_FALSE(httpJSON(client, "GET", url("/v1/servers"), "", nullptr, &list));
  ASSERT_TRUE(list.Servers);
  ASSERT_EQ(list.Servers->size(), 1u);
  EXPECT_EQ((*list.Servers)[0].ID, "main");
  EXPECT_EQ((*list.Servers)[0].DataAddr, "h:1");
}

TEST_F(HttpJsonTest, NoContentLeavesTheTargetUntouched) {
  // A 204 reply leaves the target as it was, so Version stays 7.
  svc.on("POST", "/v1/leave", Reply::withStatus(204));
  api::ServerList target;
  target.Version = 7;
  ASSERT_FALSE(httpJSON(client, "POST", url("/v1/leave"), "", nullptr, &target));
  EXPECT_EQ(target.Version, 7);
  EXPECT_FALSE(target.Servers);
}

TEST_F(HttpJsonTest, EmptySuccessBodyFailsOnlyWithATarget) {
  // An empty 200 body fails with "EOF" when there is a target, not as httpErr; with a null target
  // the call succeeds.
  svc.on("GET", "/v1/account", Reply::json(""));
  api::AccountInfo acct;
  Error e = httpJSON(client, "GET", url("/v1/account"), "", nullptr, &acct);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "EOF");
  EXPECT_EQ(as<httpErr>(e), nullptr);
  EXPECT_FALSE(httpJSON(client, "GET", url("/v1/account"), "", nullptr, nullptr));
}

TEST_F(HttpJsonTest, UnreadableSuccessBodyFailsWithTheReadersError) {
  struct Case {
    const char* body;
  };
  // Non-JSON, a wrong field type and a truncated array each fail in the decoder, not as httpErr.
  for (const Case& c : {Case{"<html>ok</html>"}, Case{R"({"servers":5})"}, Case{R"({"servers":[)"}}) {
    SCOPED_TRACE(c.body);
    svc.on("GET", "/v1/servers", Reply::json(c.body));
    api::ServerList list;
    Error e = httpJSON(client, "GET", url("/v1/servers"), "", nullptr, &list);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e.text().empty());
    EXPECT_EQ(as<httpErr>(e), nullptr);
  }
}

// Failure statuses: the service's message, else the status line as received.
TEST_F(HttpJsonTest, FailureStatusBecomesHttpErr) {
  struct Case {
    Reply reply;
    int code;
    std::string msg;
  };
  // The message comes from a string "error" field whose key matches in any case. An empty string,
  // a non-string, a non-object or an empty body falls back to "<code> <reason>", with a custom
  // reason phrase kept. The target is never touched on failure.
  const Case cases[] = {
      {Reply::json(R"({"error":"room is full"})", 403), 403, "room is full"},
      {Reply::withStatus(502, "", "<html><body>bad gateway</body></html>"), 502, "502 Bad Gateway"},
      {Reply::json(R"({"error":""})", 500), 500, "500 Internal Server Error"},
      {Reply::json(R"({"error":5})", 500), 500, "500 Internal Server Error"},
      {Reply::json(R"(["error"])", 500), 500, "500 Internal Server Error"},
      {Reply::json("", 404), 404, "404 Not Found"},
      {Reply::withStatus(503, "Down For Maintenance", ""), 503, "503 Down For Maintenance"},
      {Reply::json(R"({"Error":"wrong case still counts"})", 409), 409, "wrong case still counts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    svc.on("POST", "/v1/rooms", c.reply);
    api::RoomInfo room;
    room.Name = "untouched";
    Error e = httpJSON(client, "POST", url("/v1/rooms"), "tok", nullptr, &room);
    ASSERT_TRUE(e);
    const httpErr* he = as<httpErr>(e);
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->Code, c.code);
    EXPECT_EQ(he->Msg, c.msg);
    EXPECT_EQ(e.text(), c.msg);
    EXPECT_EQ(room.Name, "untouched");
  }
}

TEST_F(HttpJsonTest, StatusLineWithoutReasonGetsTheStandardOne) {
  svc.on("GET", "/v1/x", [](const fake::Request&) {
    Reply r;
    // The status line has no reason phrase, so the client supplies the standard one.
    r.raw = "HTTP/1.1 502\r\nContent-Length: 0\r\n\r\n";
    return r;
  });
  Error e = httpJSON(client, "GET", url("/v1/x"), "", nullptr, nullptr);
  ASSERT_NE(as<httpErr>(e), nullptr);
  EXPECT_EQ(e.text(), "502 Bad Gateway");
}

TEST_F(HttpJsonTest, HeadersOnEveryRequest) {
  svc.on("GET", "/v1/pricing", Reply::json("{}"));
  json::Value out;
  ASSERT_FALSE(httpJSON(client, "GET", url("/v1/pricing"), "", nullptr, &out));
  // Content-Type is sent even without a body. Authorization is sent only for a non-empty token, as
  // "Bearer <token>".
  ASSERT_FALSE(httpJSON(client, "GET", url("/v1/pricing"), "secret-token", nullptr, &out));
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.headerCount("Content-Type"), 1u);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(reqs[0].headerCount("Authorization"), 0u);
  EXPECT_EQ(reqs[1].headerCount("Authorization"), 1u);
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer secret-token");
}

TEST_F(HttpJsonTest, BodyIsCompactJsonWithEveryMethod) {
  api::JoinRequest join;
  join.Code = "ABCDE-FGHIJ";
  join.Nickname = "<Sara & Ali>";
  join.Mode = "tap";
  for (const char* method : {"POST", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    svc.clearRequests();
    svc.on(method, "/v1/join", Reply::json("{}"));
    ASSERT_FALSE(httpJSON(client, method, url("/v1/join"), "", join, nullptr));
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, method);
    EXPECT_EQ(reqs[0].body, R"({"code":"ABCDE-FGHIJ","nickname":"\u003cSara \u0026 Ali\u003e","mode":"tap"})");
  }
}

TEST_F(HttpJsonTest, PostWithoutBodySendsEmptyContent) {
  svc.on("POST", "/v1/logout", Reply::withStatus(204));
  ASSERT_FALSE(httpJSON(client, "POST", url("/v1/logout"), "tok", nullptr, nullptr));
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A POST without a body still sends Content-Length 0.
  EXPECT_EQ(reqs[0].header("Content-Length"), "0");
  EXPECT_TRUE(reqs[0].body.empty());
}

TEST_F(HttpJsonTest, UnencodableBodySendsNothing) {
  api::AccountInfo bad;
  // NaN has no JSON form, so encoding fails before any connection is made.
  bad.QuorlDays = std::numeric_limits<double>::quiet_NaN();
  Error e = httpJSON(client, "POST", url("/v1/x"), "", bad, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(svc.requests().size(), 0u);
}

TEST_F(HttpJsonTest, NoReplyWithinTheLimitFailsNamingTheCall) {
  HttpClient slow(quickOptions(300ms));
  svc.on("GET", "/v1/session/info", Reply::noAnswer());
  const auto start = std::chrono::steady_clock::now();
  Error e = httpJSON(slow, "GET", url("/v1/session/info"), "", nullptr, nullptr);
  ASSERT_TRUE(e);
  // The text names the method in title case and the quoted URL, then the cause; it is not an
  // httpErr.
  EXPECT_EQ(e.text(), "Get \"" + url("/v1/session/info") + "\": timed out after 300ms");
  EXPECT_EQ(as<httpErr>(e), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(HttpJsonTest, SlowBodyCountsAgainstTheSameLimit) {
  HttpClient slow(quickOptions(300ms));
  svc.on("GET", "/v1/x", [](const fake::Request&) {
    Reply r;
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":";  // the rest never comes
    r.never = true;
    return r;
  });
  api::ServerList list;
  Error e = httpJSON(slow, "GET", url("/v1/x"), "", nullptr, &list);
  ASSERT_TRUE(e);
  // The time-out covers reading the body as well as the headers.
  EXPECT_EQ(e.text(), "Get \"" + url("/v1/x") + "\": timed out after 300ms");
}

TEST_F(HttpJsonTest, RefusedConnectionNamesMethodUrlAndCause) {
  uint16_t closedPort;
  {
    FakeService gone;
    closedPort = gone.port();
  }
  const std::string u = "http://127.0.0.1:" + std::to_string(closedPort) + "/v1/join";
  Error e = httpJSON(client, "POST", u, "", nullptr, nullptr);
  ASSERT_TRUE(e);
  // The method appears as "Post" followed by the system's cause.
  EXPECT_EQ(e.text(), "Post \"" + u + "\": connection refused");
}

TEST_F(HttpJsonTest, BadUrlOrHeaderSendsNothing) {
  // An unparseable URL, a non-http scheme, CR-LF in the token and a space in the method each fail
  // before anything is sent.
  EXPECT_TRUE(httpJSON(client, "GET", "::not a url", "", nullptr, nullptr));
  EXPECT_TRUE(httpJSON(client, "GET", "ftp://127.0.0.1:" + std::to_string(svc.port()) + "/x", "", nullptr, nullptr));
  Error e = httpJSON(client, "GET", url("/v1/account"), "tok\r\nX-Injected: 1", nullptr, nullptr);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("invalid header field value for \"Authorization\""), std::string::npos) << e.text();
  EXPECT_TRUE(httpJSON(client, "GE T", url("/v1/account"), "", nullptr, nullptr));
  EXPECT_EQ(svc.requests().size(), 0u);
}

TEST_F(HttpJsonTest, SequentialCallsReuseOneConnection) {
  svc.on("GET", "/v1/pricing", Reply::json(R"({"a":1})"));
  json::Value out;
  ASSERT_FALSE(httpJSON(client, "GET", url("/v1/pricing"), "", nullptr, &out));
  ASSERT_FALSE(httpJSON(client, "GET", url("/v1/pricing"), "", nullptr, &out));
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Both requests share one connection id and the server saw a single connection, so keep-alive
  // reuse is confirmed.
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  EXPECT_EQ(svc.connections(), 1u);
}

TEST_F(HttpJsonTest, RedirectsAreFollowed) {
  svc.on("GET", "/v1/old", Reply::redirect("/v1/new"));
  svc.on("GET", "/v1/new", Reply::json(R"({"version":9})"));
  api::ServerList list;
  ASSERT_FALSE(httpJSON(client, "GET", url("/v1/old"), "", nullptr, &list));
  EXPECT_EQ(list.Version, 9);

  svc.clearRequests();
  svc.on("GET", "/v1/loop", Reply::redirect("/v1/loop"));
  Error e = httpJSON(client, "GET", url("/v1/loop"), "", nullptr, &list);
  ASSERT_TRUE(e);
  EXPECT_EQ(as<httpErr>(e), nullptr);
  // 11 requests means the original plus 10 followed redirects before giving up; the failure is not
  // an httpErr.
  EXPECT_EQ(svc.count("GET", "/v1/loop"), 11u);
}

TEST_F(HttpJsonTest, ConcurrentCallsAllComplete) {
  std::atomic<int> seen{0};
  svc.on("GET", "/v1/rooms", [&](const fake::Request& r) {
    ++seen;
    // Echoes the query back, so each thread can confirm it received its own reply.
    return Reply::json(R"([{"id":")" + r.query + R"("}])");
  });
  constexpr int kThreads = 8, kCalls = 5;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          std::vector<api::RoomInfo> rooms;
          const std::string tag = std::to_string(t) + "-" + std::to_string(i);
          if (!httpJSON(client, "GET", url("/v1/rooms?" + tag), "tok", nullptr, &rooms) && rooms.size() == 1 &&
              rooms[0].ID == tag) {
            ++good;
          }
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kThreads * kCalls);
  EXPECT_EQ(seen.load(), kThreads * kCalls);
}

TEST(SharedHttpClient, IsOneClientWithTheProductionLimit) {
  EXPECT_EQ(&sharedHttpClient(), &sharedHttpClient());
  // The production time-out is 15 s.
  EXPECT_EQ(sharedHttpClient().options().timeout, std::chrono::milliseconds(15000));
}

}  // namespace
}  // namespace quorlen
