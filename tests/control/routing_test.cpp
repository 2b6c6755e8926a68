// Route matching over real HTTP: exact paths, 404 and 405 before the guard,
// HEAD for every GET route, and the page at "/" only.
#include <cstddef>

#include "server_fixture.h"

namespace quorlen::embedded {
// The page's bytes as built into the program. pageBytes lets tests compare the served body with
// them.
extern const unsigned char index_html[];
extern const std::size_t index_html_size;
}  // namespace quorlen::embedded

namespace quorlen::testing {
namespace {

std::string pageBytes() {
  // Built with an explicit length, so zero bytes inside the page are kept and no terminator is
  // assumed.
  return std::string(reinterpret_cast<const char*>(embedded::index_html), embedded::index_html_size);
}

// No request carries a token, yet each miss gets its 404 or 405 rather than the guard's 403.
// Matching is exact and case-sensitive: a trailing slash, "State", a doubled slash, bare /api and
// the method "get" all miss.
TEST_F(ControlServer, MissesAreAnsweredWithoutToken) {
  struct Case {
    std::string method, target;
    int status;
    std::string allow;
  };
  const std::vector<Case> cases = {
      {"GET", "/nothing", 404, ""},
      {"GET", "/api/nothing", 404, ""},
      {"GET", "/index.html", 404, ""},
      {"GET", "/api/state/", 404, ""},
      {"GET", "/api", 404, ""},
      {"GET", "/api/State", 404, ""},
      {"GET", "//api/state", 404, ""},
      {"POST", "/api/state", 405, "GET, HEAD"},
      {"OPTIONS", "/api/state", 405, "GET, HEAD"},
      {"get", "/api/state", 405, "GET, HEAD"},
      {"GET", "/api/echo", 405, "POST"},
      {"HEAD", "/api/echo", 405, "POST"},
      {"DELETE", "/api/rooms", 405, "GET, HEAD, POST"},
      {"PUT", "/", 405, "GET, HEAD"},
      {"OPTIONS", "/", 405, "GET, HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // HEAD replies carry no body, so the client reads headers only. The body check below is
    // skipped for them, and only status and Allow are compared.
    auto r = roundTrip(rawRequest(c.method, c.target, {"Host: " + addr}), c.method == "HEAD");
    ASSERT_TRUE(r);
    if (c.method != "HEAD") {
      expectPlain(*r, c.status, c.status == 404 ? "404 page not found\n" : "Method Not Allowed\n");
    }
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Allow"), c.allow);
    // No answer, even a miss, carries a CORS allow header.
    EXPECT_EQ(r->headerCount("Access-Control-Allow-Origin"), 0u);
  }
}

TEST_F(ControlServer, PageIsServedAtRootOnly) {
  for (const char* target : {"/", "/?x=1"}) {
    SCOPED_TRACE(target);
    // Host names localhost:1, not the served address, and is still answered. The page route checks
    // no Host, and the query string is dropped before matching.
    auto r = roundTrip(rawRequest("GET", target, {"Host: localhost:1"}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->body, pageBytes());
    EXPECT_FALSE(r->body.empty());
  }
}

TEST_F(ControlServer, HeadAnswersWithTheHeadersOfGet) {
  RawClient client(port);
  // Both requests reuse one connection, so a stray HEAD body would corrupt the reads that follow.
  for (auto [target, lines] : {std::pair<std::string, Lines>{"/", {"Host: " + addr}}, {"/api/state", auth()}}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(client.send(rawRequest("GET", target, lines)));
    auto get = client.read();
    ASSERT_TRUE(get);
    ASSERT_TRUE(client.send(rawRequest("HEAD", target, lines)));
    auto head = client.read(/*head=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Type"), get->header("Content-Type"));
    // HEAD reports the Content-Length the GET body has, not zero.
    EXPECT_EQ(head->header("Content-Length"), std::to_string(get->body.size()));
  }
  // Had a HEAD answer carried a body, it would now be read as the next status line.
  ASSERT_TRUE(client.send(rawRequest("GET", "/api/state", auth())));
  auto after = client.read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, "{\"busy\":false}\n");
}

TEST_F(ControlServer, RoutesMatchMethodAndPathTogether) {
  // One path reaches two handlers by method. The GET also shows that a query does not affect
  // matching.
  auto get = roundTrip(rawRequest("GET", "/api/rooms?x=1", auth()));
  // Content-Length: 0 is accepted by a route that reads no body.
  auto post = roundTrip(rawRequest("POST", "/api/rooms", auth({"Content-Length: 0"})));
  ASSERT_TRUE(get && post);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(post->status, 200);
  expectJSON(*post);
  EXPECT_EQ(post->body, "{\"ok\":true}\n");
}

TEST(RequestTarget, SplitsPathQueryAndAuthority) {
  struct Case {
    std::string target, path, query, authority;
  };
  // The first '?' splits path from query, and an empty query after '?' stays empty. An absolute
  // http target moves host:port into authority and keeps its path, which is empty if the target
  // has none. "*" passes through as the path.
  for (const auto& c : std::vector<Case>{
           {"/api/quote?capacity=10&days=3", "/api/quote", "capacity=10&days=3", ""},
           {"/api/quote?", "/api/quote", "", ""},
           {"/a?b?c", "/a", "b?c", ""},
           {"http://127.0.0.1:9/api/state?x", "/api/state", "x", "127.0.0.1:9"},
           {"http://127.0.0.1:9", "", "", "127.0.0.1:9"},
           {"*", "*", "", ""},
       }) {
    SCOPED_TRACE(c.target);
    ControlRequest r;
    r.setTarget(c.target);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawQuery, c.query);
    EXPECT_EQ(r.authority, c.authority);
  }
}

}  // namespace
}  // namespace quorlen::testing
