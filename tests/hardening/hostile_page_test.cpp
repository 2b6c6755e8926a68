// Requests a hostile web page (or a page behind DNS rebinding) can make to the
// control API of the running program, and request framing meant to smuggle a
// second request past the guard: each is refused and changes nothing.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "program_fixture.h"

namespace quorlen::hardening {
namespace {

const std::string kSettings = R"({"nickname":"pwned"})";

TEST_F(Program, OtherOriginsAndRebindingChangeNothing) {
  const std::string len = "Content-Length: " + std::to_string(kSettings.size());
  const std::string tok = "X-Token: " + token;
  const std::string portText = std::to_string(port);
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> lines;
  } cases[] = {
      {"text/plain fetch from another origin",
       "/api/settings",
       {"Host: " + addr, "Origin: http://evil.example", "Content-Type: text/plain", len}},
      {"form post from another origin",
       "/api/settings",
       {"Host: " + addr, "Origin: null", "Content-Type: application/x-www-form-urlencoded", len}},
      {"token but Host localhost", "/api/settings", {"Host: localhost:" + portText, tok, len}},
      {"token but a rebound name", "/api/settings", {"Host: evil.example", tok, len}},
      {"token but a rebound name with the port", "/api/settings", {"Host: evil.example:" + portText, tok, len}},
      {"token, absolute target naming another host",
       "http://evil.example/api/settings",
       {"Host: " + addr, tok, len}},
      {"token, two Host headers", "/api/settings", {"Host: " + addr, "Host: evil.example", tok, len}},
      {"token, Host folded onto a second line", "/api/settings", {"Host: evil.example", " " + addr, tok, len}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = roundTrip(raw("POST", c.target, c.lines, kSettings));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status == 403 || r->status == 400) << r->status;
  }
  EXPECT_EQ(configText().find("pwned"), std::string::npos);
  // The same body with Host and token goes through: the refusals above were the guard's.
  auto r = roundTrip(raw("POST", "/api/settings", auth({len}), kSettings));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_NE(configText().find("pwned"), std::string::npos);
}

TEST_F(Program, SmuggledRequestsAreNotServed) {
  // A chunked body that ends at once, followed by a whole request carrying
  // Host and token: the server must not take those bytes as a second request
  // of a connection whose framing was ambiguous.
  const std::string hidden = raw("POST", "/api/settings",
                                 auth({"Content-Length: " + std::to_string(kSettings.size())}), kSettings);
  const std::string chunkedThenHidden = "0\r\n\r\n" + hidden;
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string body;
  } cases[] = {
      {"Transfer-Encoding and Content-Length",
       auth({"Transfer-Encoding: chunked", "Content-Length: " + std::to_string(chunkedThenHidden.size())}),
       chunkedThenHidden},
      {"Content-Length and Transfer-Encoding",
       auth({"Content-Length: 5", "Transfer-Encoding: chunked"}),
       chunkedThenHidden},
      {"two different Content-Lengths", auth({"Content-Length: 5", "Content-Length: 0"}), "{}   " + hidden},
      {"Transfer-Encoding with a second coding", auth({"Transfer-Encoding: gzip, chunked"}), chunkedThenHidden},
      {"obs-folded Transfer-Encoding", auth({"Transfer-Encoding:", " chunked", "Content-Length: 2"}), "{}" + hidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    ASSERT_TRUE(client.send(raw("POST", "/api/ignored-by-nobody", c.lines, c.body)));
    auto first = client.read();
    ASSERT_TRUE(first);
    EXPECT_NE(first->status, 200);
    // Nothing more comes on this connection: no second answer, so no second request.
    EXPECT_TRUE(client.closedByPeer());
  }
  EXPECT_EQ(configText().find("pwned"), std::string::npos);
}

TEST_F(Program, OversizedHeadersAreRefusedAndTheServerGoesOn) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
  } cases[] = {
      {"one 1 MiB header", auth({"X-Pad: " + std::string(1 << 20, 'a')})},
      {"100000 small headers", [&] {
         auto l = auth();
         for (int i = 0; i < 100000; ++i) l.push_back("X-P" + std::to_string(i) + ": v");
         return l;
       }()},
      {"1 MiB request target", {"Host: " + addr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = std::string(c.name).rfind("1 MiB request", 0) == 0 ? "/" + std::string(1 << 20, 'x')
                                                                             : "/api/state";
    RawClient client(port);
    // The server may stop reading half way: a failed send is an answer too.
    if (client.send(raw("GET", target, c.lines))) {
      auto r = client.read();
      if (r) {
        EXPECT_GE(r->status, 400);
      }
    }
    EXPECT_EQ(stateStatus(), 200);
  }
  EXPECT_LT(procMemKiB(pid(), "VmHWM"), kMemoryScale * 256 * 1024);
}

// Sends chunks of 4 KiB on `fd` until the peer stops taking them (for 1 s)
// or `limit` bytes went out; returns what went out.
size_t pushChunks(int fd, size_t limit) {
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string chunk = "1000\r\n" + std::string(4096, ' ') + "\r\n";
  size_t sent = 0;
  while (sent < limit) {
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

TEST_F(Program, EndlessAndStalledBodiesHoldNoMoreThanTheLimit) {
  const long rssBefore = procMemKiB(pid(), "VmRSS");
  // A stalled body: announced, a few bytes sent, then nothing.
  RawClient stalled(port);
  ASSERT_TRUE(stalled.send(raw("POST", "/api/connect", auth({"Content-Length: 1000"}), "{\"code\":")));

  // A chunked body that never ends, on an admitted request. The kernel's
  // buffers take a few megabytes; 256 MiB fit nowhere, so the sends stall
  // unless the server keeps reading. It has to stop at 64 KiB and answer.
  UniqueFd endless = connectLoopback(port);
  ASSERT_TRUE(endless.valid());
  const std::string head = raw("POST", "/api/connect", auth({"Transfer-Encoding: chunked"}));
  ASSERT_EQ(::send(endless.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  size_t pushed = pushChunks(endless.get(), size_t(256) << 20);
  EXPECT_LT(pushed, size_t(64) << 20) << "the server kept reading an endless body";
  std::string answer = readAll(endless.get(), std::chrono::seconds(5));
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("request body too large"), std::string::npos) << answer.substr(0, 400);

  // Meanwhile other connections are served, and memory did not follow the body.
  EXPECT_EQ(stateStatus(), 200);
  EXPECT_LT(procMemKiB(pid(), "VmRSS") - rssBefore, kMemoryScale * 32 * 1024) << "KiB grown while reading bodies";
}

}  // namespace
}  // namespace quorlen::hardening
