/*
 * Sets up a control server for tests. SetUp opens a loopback listener on a free port, builds a
 * Router bound to that address and kToken, registers test routes on it, and starts an HttpServer
 * that hands each ControlRequest to Router::dispatch. TearDown first fulfils release so that a
 * handler parked in /api/block returns. It then stops the server and checks that no connection or
 * file descriptor outlives it. Tests send bytes built by rawRequest through RawClient and check
 * replies with expectJSON and expectPlain.
 */
#pragma once
// A control server on 127.0.0.1 with a router of test routes standing in for
// the endpoints, and helpers to write raw requests.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "control/http_server.h"
#include "control/page.h"
#include "control/reply.h"
#include "control/router.h"
#include "raw_client.h"
#include "util/json.h"

namespace quorlen::testing {

// Body type of the /api/echo route. The Fields specialisation below maps Name and Count to the
// JSON keys "name" and "count" for readJSON and writeJSON.
struct EchoRecord {
  std::string Name;
  int64_t Count = 0;
};

}  // namespace quorlen::testing

template <>
struct quorlen::json::Fields<quorlen::testing::EchoRecord> {
  static constexpr auto list = std::make_tuple(field("name", &quorlen::testing::EchoRecord::Name),
                                               field("count", &quorlen::testing::EchoRecord::Count));
};

namespace quorlen::testing {

// Thirty-two hex digits. It is the token both fixtures give their routers, and every auth()
// request sends it as X-Token.
inline const std::string kToken = "00112233445566778899aabbccddeeff";

using Lines = std::vector<std::string>;

// "METHOD target HTTP/1.1", the header lines, an empty line, then the body.
inline std::string rawRequest(std::string_view method, std::string_view target, const Lines& lines,
                              std::string_view body = "", std::string_view version = "HTTP/1.1") {
  std::string s;
  s.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
  for (const auto& l : lines) s.append(l).append("\r\n");
  s.append("\r\n").append(body);
  return s;
}

class ControlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before the listener opens, so TearDown can tell whether the test left any descriptor
    // open.
    fdsBefore = openFdCount();
    UniqueFd fd = listenLoopback(&port);
    ASSERT_TRUE(fd.valid());
    addr = "127.0.0.1:" + std::to_string(port);
    // The router gets the exact address string. Guarded routes accept a Host equal to addr, as
    // auth() sends, and refuse other names such as localhost.
    router = std::make_shared<Router>(addr, token);
    addTestRoutes(*router);
    server = std::make_unique<HttpServer>();
    // A false result means the server started.
    ASSERT_FALSE(server->start(std::move(fd), [r = router](const ControlRequest& h) { return r->dispatch(h); }));
  }

  void TearDown() override {
    // Fulfilled first so that a handler waiting in /api/block returns before the server stops. A
    // test that already fulfilled release must replace the promise, or this set_value throws.
    release.set_value();
    server->stop();
    EXPECT_EQ(server->openConnections(), 0u);
    server.reset();
    // The server is destroyed before the count, so descriptors held by the object itself are
    // released first.
    EXPECT_EQ(openFdCount(), fdsBefore) << "descriptors leaked";
  }

  // The right Host and token.
  Lines auth(Lines more = {}) const {
    Lines l{"Host: " + addr, "X-Token: " + kToken};
    l.insert(l.end(), more.begin(), more.end());
    return l;
  }

  // One request on a fresh connection.
  std::optional<RawResponse> roundTrip(const std::string& request, bool head = false) {
    RawClient c(port);
    if (!c.send(request)) return std::nullopt;
    return c.read(head);
  }

  // Guarded routes stand in for endpoints whose behaviour the tests control. Only "/" is
  // unguarded, and it serves the real page.
  void addTestRoutes(Router& r) {
    r.add("GET", "/", false, servePage);
    r.add("GET", "/api/state", true,
          [](const ControlRequest&, ControlResponse& resp) { writeJSON(resp, 200, RawJSON{R"({"busy":false})"}); });
    r.add("GET", "/api/rooms", true, [](const ControlRequest&, ControlResponse& resp) { writeOK(resp); });
    r.add("POST", "/api/rooms", true, [](const ControlRequest&, ControlResponse& resp) { writeOK(resp); });
    // Parses the body into EchoRecord and writes it back. A parse error goes to writeError, so
    // malformed JSON reaches the client as an error reply.
    r.add("POST", "/api/echo", true, [](const ControlRequest& req, ControlResponse& resp) {
      EchoRecord rec;
      if (Error err = readJSON(req, rec)) return writeError(resp, err);
      writeJSON(resp, 200, rec);
    });
    r.add("POST", "/api/ignore", true, [](const ControlRequest&, ControlResponse& resp) { writeOK(resp); });
    // Signals entered once it runs, then waits until release is fulfilled or five seconds pass.
    // This keeps one handler busy while a test probes the server. A second call in one test would
    // set entered twice and throw.
    r.add("GET", "/api/block", true, [this](const ControlRequest&, ControlResponse& resp) {
      entered.set_value();
      released.wait_for(std::chrono::seconds(5));
      writeOK(resp);
    });
    // Throws from inside the handler so tests can see how the server treats a handler fault.
    r.add("GET", "/api/throw", true,
          [](const ControlRequest&, ControlResponse&) { throw std::runtime_error("handler fault"); });
  }

  std::string token = kToken;
  uint16_t port = 0;
  std::string addr;
  std::shared_ptr<Router> router;
  std::unique_ptr<HttpServer> server;
  int fdsBefore = 0;

  std::promise<void> entered;
  std::promise<void> release;
  // released takes its future when the fixture is built. Assigning a new promise to release later
  // leaves released tied to the first one.
  std::shared_future<void> released = release.get_future().share();
};

// A JSON reply as every endpoint writes it.
inline void expectJSON(const RawResponse& r) {
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Asserted fatally so back() below is never called on an empty body.
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
}

// The server's standard plain-text error reply.
inline void expectPlain(const RawResponse& r, int status, std::string_view body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, body);
}

}  // namespace quorlen::testing
