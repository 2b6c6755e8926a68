// Connection handling of the HTTP server: keep-alive, one thread per
// connection, malformed requests, handler faults, and a clean stop.
#include "server_fixture.h"

namespace quorlen::testing {
namespace {

TEST_F(ControlServer, KeepAliveServesManyRequestsOnOneConnection) {
  RawClient client(port);
  // Five sequential requests reuse one socket, so the server must not close after a plain HTTP/1.1
  // reply. Each reply carries a Date header in GMT form.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(client.send(rawRequest("GET", "/api/state", auth())));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->header("Date").ends_with(" GMT"));
  }
  // Pipelined: both answers come, in order.
  ASSERT_TRUE(client.send(rawRequest("GET", "/api/state", auth()) + rawRequest("GET", "/nothing", auth())));
  auto a = client.read();
  auto b = client.read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(b->status, 404);
}

TEST_F(ControlServer, ConnectionCloseIsHonoured) {
  // An HTTP/1.0 request without a Connection header is closed after its reply. HTTP/1.1 is closed
  // only when it asks.
  for (auto [version, lines] :
       {std::pair<std::string, Lines>{"HTTP/1.0", auth()}, {"HTTP/1.1", auth({"Connection: close"})}}) {
    SCOPED_TRACE(version);
    RawClient client(port);
    ASSERT_TRUE(client.send(rawRequest("GET", "/api/state", lines, "", version)));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(client.closedByPeer());
  }
}

TEST_F(ControlServer, EachConnectionHasItsOwnThread) {
  // Holds one handler busy on its own connection until release is fulfilled.
  RawClient slow(port);
  ASSERT_TRUE(slow.send(rawRequest("GET", "/api/block", auth())));
  // Waits until the blocking handler is really running before the second request is sent.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The first handler is still running; another connection is served meanwhile.
  auto r = roundTrip(rawRequest("GET", "/api/state", auth()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  release.set_value();
  auto s = slow.read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 200);
  // release was fulfilled above, so a fresh promise lets TearDown's set_value succeed instead of
  // throwing.
  release = std::promise<void>();  // TearDown releases again
}

TEST_F(ControlServer, MalformedRequestsAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  // Each case uses its own connection. After the error reply the server must also close it.
  for (const auto& c : std::vector<Case>{
           {"garbage request line", "HELLO\r\n\r\n", 400},
           {"space in the target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
           {"bad Content-Length", rawRequest("POST", "/api/echo", auth({"Content-Length: abc"})), 400},
           {"two lengths", rawRequest("POST", "/api/echo", auth({"Content-Length: 1", "Content-Length: 2"})), 400},
           {"header over 1 MiB", rawRequest("GET", "/", {"Host: " + addr, "X-Big: " + std::string(1 << 20, 'a')}), 431},
       }) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    ASSERT_TRUE(client.send(c.bytes));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(client.closedByPeer());
  }
}

TEST_F(ControlServer, HandlerFaultCostsOnlyItsConnection) {
  RawClient client(port);
  ASSERT_TRUE(client.send(rawRequest("GET", "/api/throw", auth())));
  // The throwing handler's connection yields no reply at all, while a new connection is still
  // served afterwards.
  EXPECT_FALSE(client.read());
  auto r = roundTrip(rawRequest("GET", "/api/state", auth()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ControlServer, StopEndsIdleConnections) {
  std::vector<std::unique_ptr<RawClient>> clients;
  // Three keep-alive connections stay open after their replies.
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(clients.back()->send(rawRequest("GET", "/api/state", auth())));
    ASSERT_TRUE(clients.back()->read());
  }
  EXPECT_EQ(server->openConnections(), 3u);
  // stop() closes each connection, and the count reads zero as soon as it returns.
  server->stop();
  EXPECT_EQ(server->openConnections(), 0u);
  for (auto& c : clients) EXPECT_TRUE(c->closedByPeer());
  clients.clear();
  // A stopped server accepts nothing more.
  RawClient late(port);
  // Any of the connect, send or read may fail once the listener is gone. The chain stops at the
  // first failure and must not produce a reply.
  EXPECT_FALSE(late.connected() && late.send(rawRequest("GET", "/", {})) && late.read());
}

TEST(HttpServerStart, RefusesASecondStart) {
  uint16_t port;
  HttpServer s;
  // The first start succeeds and returns a false value.
  ASSERT_FALSE(s.start(listenLoopback(&port), [](const ControlRequest&) { return Dispatch{}; }));
  uint16_t port2;
  // A second start on the same object is refused with a true result, even with a fresh listener.
  EXPECT_TRUE(s.start(listenLoopback(&port2), [](const ControlRequest&) { return Dispatch{}; }));
}

}  // namespace
}  // namespace quorlen::testing
