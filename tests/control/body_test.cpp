// Request bodies: the 65,536-byte limit by Content-Length and by chunked
// encoding, the decoder's errors, and the JSON replies that carry them.
#include "server_fixture.h"

namespace quorlen::testing {
namespace {

// A JSON object of exactly n bytes: {"name":"xxx…","count":7}.
std::string objectOfSize(size_t n) {
  // head is 9 bytes and tail 12, so n must be at least 21; for n = 65536 the name holds 65515 x's.
  const std::string head = R"({"name":")", tail = R"(","count":7})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

// The body in chunks of at most 10,000 bytes, then the last chunk.
std::string chunked(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    // 65536 bytes go out as six chunks of 10000 (hex "2710") and one of 5536 (hex "15a0").
    size_t n = std::min<size_t>(body.size(), 10000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out.append(size).append(body.substr(0, n)).append("\r\n");
    body.remove_prefix(n);
  }
  // A zero-size chunk and an empty trailer end the body.
  return out + "0\r\n\r\n";
}

constexpr char kTooLarge[] = "{\"error\":\"http: request body too large\"}\n";

TEST_F(ControlServer, BodyLimitIsSixtyFourKiB) {
  struct Case {
    const char* name;
    size_t size;
    bool chunked;
    bool accepted;
  };
  // 65536 bytes is the largest accepted body and one byte more is refused, under either framing.
  for (const auto& c : std::vector<Case>{
           {"65,536 bytes by length", 65536, false, true},
           {"65,537 bytes by length", 65537, false, false},
           {"70,000 bytes by length", 70000, false, false},
           {"65,536 bytes chunked", 65536, true, true},
           {"65,537 bytes chunked", 65537, true, false},
           {"70,000 bytes chunked", 70000, true, false},
       }) {
    SCOPED_TRACE(c.name);
    const std::string body = objectOfSize(c.size);
    ASSERT_EQ(body.size(), c.size);
    Lines lines = auth({c.chunked ? "Transfer-Encoding: chunked" : "Content-Length: " + std::to_string(c.size)});
    RawClient client(port);
    ASSERT_TRUE(client.send(rawRequest("POST", "/api/echo", lines, c.chunked ? chunked(body) : body)));
    auto r = client.read();
    ASSERT_TRUE(r);
    expectJSON(*r);
    if (c.accepted) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, body + "\n");
      // An accepted body leaves the connection open for more requests.
      EXPECT_NE(r->header("Connection"), "close");
    } else {
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(r->body, kTooLarge);
      // The rest of the body was never taken in, so the connection ends.
      EXPECT_EQ(r->header("Connection"), "close");
      EXPECT_TRUE(client.closedByPeer());
    }
  }
}

TEST_F(ControlServer, OversizedLengthIsRefusedBeforeTheBodyArrives) {
  // Only the header is sent: the answer cannot wait for the body.
  RawClient client(port);
  ASSERT_TRUE(client.send(rawRequest("POST", "/api/echo", auth({"Content-Length: 70000"}))));
  auto r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, kTooLarge);
  EXPECT_TRUE(client.closedByPeer());
}

TEST_F(ControlServer, EndpointThatReadsNoBodyIgnoresOne) {
  // /api/ignore reads no body: a declared 70000 bytes still gets 200, but the connection is closed
  // because the unsent body was never taken in.
  auto small = roundTrip(rawRequest("POST", "/api/ignore", auth({"Content-Length: 5"}), "hello"));
  auto large = roundTrip(rawRequest("POST", "/api/ignore", auth({"Content-Length: 70000"})));
  ASSERT_TRUE(small && large);
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body, "{\"ok\":true}\n");
  EXPECT_EQ(large->status, 200);
  EXPECT_EQ(large->header("Connection"), "close");
}

TEST_F(ControlServer, ReadJSONDecodesTheFirstValue) {
  struct Case {
    const char* name;
    Lines extra;
    std::string body;
    int status;
    std::string reply;  // empty: only checked to be an {"error":…} object
  };
  for (const auto& c : std::vector<Case>{
           {"empty body", {"Content-Length: 0"}, "", 400, "{\"error\":\"EOF\"}\n"},
           {"no length at all", {}, "", 400, "{\"error\":\"EOF\"}\n"},
           {"blank body", {"Content-Length: 3"}, " \r\n", 400, "{\"error\":\"EOF\"}\n"},
           {"empty chunked body", {"Transfer-Encoding: chunked"}, "0\r\n\r\n", 400, "{\"error\":\"EOF\"}\n"},
           {"exact keys", {}, R"({"name":"a","count":2})", 200, "{\"name\":\"a\",\"count\":2}\n"},
           {"keys in other case", {}, R"({"NAME":"b","Count":3})", 200, "{\"name\":\"b\",\"count\":3}\n"},
           {"unknown keys ignored", {}, R"({"x":[1,{}],"count":4})", 200, "{\"name\":\"\",\"count\":4}\n"},
           {"text after the value", {}, R"({"count":5} trailing {)", 200, "{\"name\":\"\",\"count\":5}\n"},
           {"second value ignored", {}, R"({"count":6}{"count":9})", 200, "{\"name\":\"\",\"count\":6}\n"},
           {"cut short", {}, R"({"count":)", 400, "{\"error\":\"unexpected EOF\"}\n"},
           {"wrong type", {}, R"({"count":"7"})", 400, ""},
           {"fraction for an integer", {}, R"({"count":1.5})", 400, ""},
           {"not JSON", {}, "count=1", 400, ""},
           {"escaped reply", {}, R"({"name":"<a&b>"})", 200, "{\"name\":\"\\u003ca\\u0026b\\u003e\",\"count\":0}\n"},
       }) {
    SCOPED_TRACE(c.name);
    Lines lines = auth(c.extra);
    // Cases with no header of their own get a Content-Length; an empty body gets none at all.
    if (c.extra.empty() && !c.body.empty()) lines.push_back("Content-Length: " + std::to_string(c.body.size()));
    auto r = roundTrip(rawRequest("POST", "/api/echo", lines, c.body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    expectJSON(*r);
    if (!c.reply.empty()) {
      EXPECT_EQ(r->body, c.reply);
    } else {
      EXPECT_TRUE(r->body.starts_with("{\"error\":\"")) << r->body;
    }
  }
}

TEST_F(ControlServer, ExpectContinueIsAnsweredOnlyForAnAdmittedRequest) {
  const std::string body = R"({"name":"c","count":1})";
  RawClient client(port);
  ASSERT_TRUE(client.send(rawRequest(
      "POST", "/api/echo", auth({"Expect: 100-continue", "Content-Length: " + std::to_string(body.size())}))));
  // The server asks for the body before it can answer.
  auto interim = client.read(false, /*stopAtInterim=*/true);
  ASSERT_TRUE(interim);
  ASSERT_EQ(interim->status, 100);
  ASSERT_TRUE(client.send(body));
  auto r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, body + "\n");
}

TEST_F(ControlServer, BrokenChunkedFramingIsABadRequest) {
  RawClient client(port);
  // "zz" is not a hexadecimal chunk size, so the framing cannot be read and the connection ends.
  ASSERT_TRUE(client.send(rawRequest("POST", "/api/echo", auth({"Transfer-Encoding: chunked"}), "zz\r\n")));
  auto r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(client.closedByPeer());
}

}  // namespace
}  // namespace quorlen::testing
