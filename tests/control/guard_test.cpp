// The access guard over real HTTP: only the exact listener address in Host
// and the control token in the first X-Token header get through.
#include "control/access_guard.h"
#include "server_fixture.h"

namespace quorlen::testing {
namespace {

// One raw request and the status it must get. method and version go into the request line exactly
// as given, so HEAD and HTTP/1.0 can be tried as well.
struct GuardCase {
  const char* name;
  std::string method;
  std::string target;
  Lines lines;  // "{addr}" and "{port}" are replaced
  std::string version;
  int status;
};

std::string fill(std::string s, const std::string& addr, uint16_t port) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{addr}", addr}, {"{port}", std::to_string(port)}}) {
    // Each search starts again from the front, so this ends only because the inserted value never
    // holds the key it replaces.
    for (size_t p; (p = s.find(key)) != std::string::npos;) s.replace(p, key.size(), value);
  }
  return s;
}

TEST_F(ControlServer, GuardAdmitsOnlyExactHostAndToken) {
  const std::string tok = "X-Token: " + kToken;
  // An upper-case copy of the token shows that the token is compared byte for byte and not by
  // case. The cast to unsigned char keeps std::toupper defined for bytes above 127.
  std::string upper = kToken;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The cases with two X-Token headers show that only the first one counts. "token cut short"
  // sends the first 31 bytes of the token. The HEAD case sends no token, so it checks that HEAD is
  // refused like GET.
  const std::vector<GuardCase> cases = {
      {"host and token", "GET", "/api/state", {"Host: {addr}", tok}, "HTTP/1.1", 200},
      {"header names in other case", "GET", "/api/state", {"host: {addr}", "x-token: " + kToken}, "HTTP/1.1", 200},
      {"localhost with the port", "GET", "/api/state", {"Host: localhost:{port}", tok}, "HTTP/1.1", 403},
      {"address without the port", "GET", "/api/state", {"Host: 127.0.0.1", tok}, "HTTP/1.1", 403},
      {"other loopback address", "GET", "/api/state", {"Host: 127.0.0.2:{port}", tok}, "HTTP/1.1", 403},
      {"missing Host", "GET", "/api/state", {tok}, "HTTP/1.1", 403},
      {"missing Host, HTTP/1.0", "GET", "/api/state", {tok}, "HTTP/1.0", 403},
      {"two Host headers", "GET", "/api/state", {"Host: {addr}", "Host: {addr}", tok}, "HTTP/1.1", 403},
      {"missing token", "GET", "/api/state", {"Host: {addr}"}, "HTTP/1.1", 403},
      {"empty token", "GET", "/api/state", {"Host: {addr}", "X-Token:"}, "HTTP/1.1", 403},
      {"token in upper case", "GET", "/api/state", {"Host: {addr}", "X-Token: " + upper}, "HTTP/1.1", 403},
      {"token cut short", "GET", "/api/state", {"Host: {addr}", "X-Token: " + kToken.substr(0, 31)}, "HTTP/1.1", 403},
      {"token with a byte more", "GET", "/api/state", {"Host: {addr}", tok + "0"}, "HTTP/1.1", 403},
      {"right token first", "GET", "/api/state", {"Host: {addr}", tok, "X-Token: wrong"}, "HTTP/1.1", 200},
      {"right token second", "GET", "/api/state", {"Host: {addr}", "X-Token: wrong", tok}, "HTTP/1.1", 403},
      {"absolute target naming the listener", "GET", "http://{addr}/api/state", {"Host: {addr}", tok}, "HTTP/1.1", 200},
      {"absolute target naming localhost",
       "GET",
       "http://localhost:{port}/api/state",
       {"Host: {addr}", tok},
       "HTTP/1.1",
       403},
      {"HEAD behind the guard", "HEAD", "/api/state", {"Host: {addr}"}, "HTTP/1.1", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    for (const auto& l : c.lines) lines.push_back(fill(l, addr, port));
    // The second argument is true for HEAD because that answer carries no body to wait for.
    auto r = roundTrip(rawRequest(c.method, fill(c.target, addr, port), lines, "", c.version), c.method == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Only GET refusals have their body checked, since a HEAD answer has none. Every admitted case
    // asks for /api/state, so each must get the same JSON.
    if (c.status == 403 && c.method == "GET") {
      expectPlain(*r, 403, "forbidden\n");
    } else if (c.status == 200) {
      expectJSON(*r);
      EXPECT_EQ(r->body, "{\"busy\":false}\n");
    }
  }
}

// The 404 and 405 cases carry a valid token and pass the guard. Routing then refuses them, and the
// body must still go unread.
TEST_F(ControlServer, GuardReadsNoBodyOfARefusedRequest) {
  // The body is announced but never sent: an answer at all shows the server
  // did not wait for it, and the connection is then closed.
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token, large Content-Length", rawRequest("POST", "/api/echo", {"Host: " + addr, "Content-Length: 1000000"}),
       403},
      {"no token, chunked", rawRequest("POST", "/api/echo", {"Host: " + addr, "Transfer-Encoding: chunked"}), 403},
      {"unknown path", rawRequest("POST", "/api/nothing", auth({"Content-Length: 70000"})), 404},
      {"wrong method", rawRequest("POST", "/api/state", auth({"Transfer-Encoding: chunked"})), 405},
      {"no token, Expect: 100-continue",
       rawRequest("POST", "/api/echo", {"Host: " + addr, "Expect: 100-continue", "Content-Length: 20"}), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own client because each one expects the server to close the connection.
    RawClient client(port);
    ASSERT_TRUE(client.send(c.request));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Connection"), "close");
    // read files any 1xx answer in interim, so an empty list means the server sent no 100
    // Continue.
    EXPECT_TRUE(client.interim.empty()) << "no 100 Continue for a refused request";
    EXPECT_TRUE(client.closedByPeer());
  }
}

// A refused request that has no body leaves the stream in sync, so the same connection can still
// carry an admitted request afterwards.
TEST_F(ControlServer, RefusalWithoutBodyKeepsTheConnection) {
  RawClient client(port);
  ASSERT_TRUE(client.send(rawRequest("GET", "/api/state", {"Host: " + addr})));
  auto r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  ASSERT_TRUE(client.send(rawRequest("GET", "/api/state", auth())));
  r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Texts of different lengths never match. The views with an explicit length of 3 show that the
// bytes after an embedded NUL are compared too.
TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  EXPECT_FALSE(constantTimeEqual("ab", "abc"));
  EXPECT_FALSE(constantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

// With an empty configured token, nothing is admitted: neither an empty X-Token header nor a
// missing one gets through.
TEST(GuardAdmits, EmptyTokenAdmitsNothing) {
  ControlRequest req;
  req.headers = {{"Host", "127.0.0.1:1"}, {"X-Token", ""}};
  EXPECT_FALSE(guardAdmits(req, "127.0.0.1:1", ""));
  req.headers = {{"Host", "127.0.0.1:1"}};
  EXPECT_FALSE(guardAdmits(req, "127.0.0.1:1", ""));
}

}  // namespace
}  // namespace quorlen::testing
