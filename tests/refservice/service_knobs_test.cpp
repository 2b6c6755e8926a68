// Joined sessions on the data link, and the admin endpoint's knobs and
// counters, through the whole in-process service.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "api/records.h"
#include "refservice/service.h"
#include "test_http.h"
#include "test_peer.h"
#include "util/hex.h"

namespace quorlen::refsvc {
namespace {

using testing::httpCall;
using testing::HttpReply;
using testing::TestPeer;

// Only the admin token and two fixed rooms of capacity 8 on main are set. Every test reaches
// main's data port, stored in port, and its API through servers()[0].
class KnobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceConfig cfg;
    cfg.adminToken = "admin-secret";
    cfg.rooms = {FixedRoom{"main", "ROOMX-XXXXX", 8}, FixedRoom{"main", "ROOMY-YYYYY", 8}};
    cfg.data.tickMs = 20;
    auto r = RefService::start(std::move(cfg));
    ASSERT_TRUE(r.ok()) << r.error().text();
    svc = std::move(*r);
    port = svc->endpoint("main")->port();
  }

  // Returns a default JoinResponse if the join fails, so the dial that follows fails too.
  api::JoinResponse join(const std::string& code, const std::string& nick) {
    auto r = httpCall("POST", svc->servers()[0].apiUrl + "/v1/join",
                      R"({"code":")" + code + R"(","nickname":")" + nick + R"(","mode":"tun"})");
    EXPECT_EQ(r.status, 200) << r.body;
    api::JoinResponse j;
    EXPECT_FALSE(json::decodeText(r.body, j));
    return j;
  }

  // Dials the join's data address and authenticates; the reply's type byte (0: none).
  int dial(TestPeer& p, const api::JoinResponse& j, bool dtls) {
    // -1 means the transport could not even connect. The hex key is copied into a 32-byte array
    // before sending the auth. The tests expect reply type 4 after a fresh join and 5 once the
    // service has forgotten the session.
    if (!p.dial("127.0.0.1", port, dtls)) return -1;
    auto key = hexDecode(j.Key);
    auto sid = parseHexU64(j.Session);
    std::array<uint8_t, 32> k{};
    std::copy(key->begin(), key->end(), k.begin());
    p.sendAuth(*sid, k);
    auto r = p.recv(2000);
    return r && !r->empty() ? (*r)[0] : 0;
  }

  HttpReply admin(const std::string& method, const std::string& path, const std::string& token = "admin-secret") {
    return httpCall(method, svc->adminUrl() + path, "", token);
  }

  static uint32_t ipOf(const std::string& text) {
    unsigned a, b, c, d;
    std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    return a << 24 | b << 16 | c << 8 | d;
  }

  std::unique_ptr<RefService> svc;
  uint16_t port = 0;
};

// Two members of room X (one on DTLS, one not) and one of room Y. A packet from x1 to x2 arrives
// unchanged at p2 only. The counters then show three links up, one packet in and one out for X,
// nothing sent for the other rooms, and tx_bytes one less than the size p1 sent.
TEST_F(KnobsTest, JoinedMembersRelayAndCountersShowIt) {
  auto x1 = join("ROOMX-XXXXX", "a"), x2 = join("ROOMX-XXXXX", "b"), y1 = join("ROOMY-YYYYY", "c");
  TestPeer p1, p2, q1;
  ASSERT_EQ(dial(p1, x1, true), 4);
  ASSERT_EQ(dial(p2, x2, false), 4);
  ASSERT_EQ(dial(q1, y1, true), 4);
  auto pkt = testing::ipv4Packet(ipOf(x1.IP), ipOf(x2.IP), 1);
  ASSERT_TRUE(p1.send(pkt));
  auto got = p2.recvData(2000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pkt);
  EXPECT_FALSE(q1.recvData(300));

  auto c = admin("GET", "/admin/counters");
  ASSERT_EQ(c.status, 200) << c.body;
  auto v = json::parseAll(c.body);
  ASSERT_TRUE(v.ok());
  const auto& server = v->get("servers")->items.at(0);
  EXPECT_EQ(server.get("id")->text, "main");
  EXPECT_EQ(server.get("links")->get("up")->text, "3");
  bool sawX = false;
  for (const auto& room : server.get("rooms")->items) {
    if (room.get("code")->text == "main.ROOMX-XXXXX") {
      sawX = true;
      EXPECT_EQ(room.get("rx_packets")->text, "1");
      EXPECT_EQ(room.get("tx_packets")->text, "1");
      EXPECT_EQ(room.get("tx_bytes")->text, std::to_string(pkt.size() - 1));
    } else {
      EXPECT_EQ(room.get("tx_packets")->text, "0");
    }
  }
  EXPECT_TRUE(sawX) << c.body;
}

// Near-miss tokens, an empty one included, all get 401. With the right token, an unknown udp mode
// gives 400 and an unknown server gives 404.
TEST_F(KnobsTest, AdminNeedsItsToken) {
  for (const char* token : {"", "admin-secreT", "admin-secret-and-more"}) {
    auto r = admin("GET", "/admin/counters", token);
    EXPECT_EQ(r.status, 401) << token;
  }
  EXPECT_EQ(admin("POST", "/admin/drop-links", "nope").status, 401);
  EXPECT_EQ(admin("POST", "/admin/udp?mode=sideways").status, 400);
  EXPECT_EQ(admin("POST", "/admin/drop-links?server=nope").status, 404);
}

// Ending X closes only X's link, later joins to X get 404 with that exact body, and ending it a
// second time gives 404.
TEST_F(KnobsTest, EndRoomRefusesJoinsAndEndsLinks) {
  auto x1 = join("ROOMX-XXXXX", "a"), y1 = join("ROOMY-YYYYY", "c");
  TestPeer p1, q1;
  ASSERT_EQ(dial(p1, x1, true), 4);
  ASSERT_EQ(dial(q1, y1, false), 4);
  auto r = admin("POST", "/admin/end-room?code=main.ROOMX-XXXXX");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(p1.recvData(2000));
  EXPECT_TRUE(p1.closed());
  EXPECT_FALSE(q1.closed());
  auto j = httpCall("POST", svc->servers()[0].apiUrl + "/v1/join", R"({"code":"ROOMX-XXXXX","nickname":"a","mode":"tun"})");
  EXPECT_EQ(j.status, 404);
  EXPECT_EQ(j.body, R"({"error":"room not found"})");
  EXPECT_EQ(admin("POST", "/admin/end-room?code=main.ROOMX-XXXXX").status, 404);
}

// After forget-sessions and drop-links, the old credentials get 5 on both transports, and only a
// new join is accepted again with 4.
TEST_F(KnobsTest, ForgetSessionsThenDropLinksMakesClientsRejoin) {
  auto x1 = join("ROOMX-XXXXX", "a");
  TestPeer p1;
  ASSERT_EQ(dial(p1, x1, true), 4);
  auto f = admin("POST", "/admin/forget-sessions");
  ASSERT_EQ(f.status, 200) << f.body;
  ASSERT_EQ(admin("POST", "/admin/drop-links").status, 200);
  EXPECT_FALSE(p1.recvData(2000));
  EXPECT_TRUE(p1.closed());
  for (bool dtls : {true, false}) {
    TestPeer again;
    EXPECT_EQ(dial(again, x1, dtls), 5);
  }
  TestPeer fresh;
  EXPECT_EQ(dial(fresh, join("ROOMX-XXXXX", "a"), true), 4);
}

// A successful leave also closes the member's open data link.
TEST_F(KnobsTest, LeaveEndsTheLink) {
  auto x1 = join("ROOMX-XXXXX", "a");
  TestPeer p1;
  ASSERT_EQ(dial(p1, x1, false), 4);
  auto r = httpCall("POST", svc->servers()[0].apiUrl + "/v1/leave",
                    R"({"session":")" + x1.Session + R"(","key":")" + x1.Key + R"("})");
  EXPECT_EQ(r.status / 100, 2);
  EXPECT_FALSE(p1.recvData(2000));
  EXPECT_TRUE(p1.closed());
}

// In refuse mode a DTLS dial fails within 1500 ms while the other transport still authenticates.
// When silent, a DTLS dial gets no reply (0) and the counters report silent=true. Turning silence
// off restores replies.
TEST_F(KnobsTest, UdpAndSilenceKnobs) {
  auto x1 = join("ROOMX-XXXXX", "a");
  ASSERT_EQ(admin("POST", "/admin/udp?mode=refuse").status, 200);
  TestPeer u;
  EXPECT_FALSE(u.dial("127.0.0.1", port, true, 1500));
  TestPeer t;
  EXPECT_EQ(dial(t, x1, false), 4);
  ASSERT_EQ(admin("POST", "/admin/udp?mode=open").status, 200);
  ASSERT_EQ(admin("POST", "/admin/silent?on=true").status, 200);
  TestPeer s;
  EXPECT_EQ(dial(s, x1, true), 0);
  auto c = json::parseAll(admin("GET", "/admin/counters").body);
  EXPECT_EQ(c->get("servers")->items.at(0).get("silent")->boolean, true);
  ASSERT_EQ(admin("POST", "/admin/silent?on=false").status, 200);
  TestPeer back;
  EXPECT_EQ(dial(back, x1, true), 4);
}

// Sends `request` as it is and returns the status code of the reply (0: none).
int rawStatus(const std::string& baseUrl, const std::string& request) {
  // The port is read after the last colon, so baseUrl must end with the port and have no path.
  auto colon = baseUrl.rfind(':');
  int port = std::atoi(baseUrl.c_str() + colon + 1);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Five-second send and receive timeouts keep a server that never answers from hanging the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    [[maybe_unused]] auto n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[64] = {};
    // The status is read at offset 9, after "HTTP/1.1 ", and only when more than 12 bytes arrived,
    // so all three digits are present.
    if (::recv(fd, buf, sizeof buf - 1, 0) > 12) status = std::atoi(buf + 9);
  }
  ::close(fd);
  return status;
}

// An unknown path gives 404 with a JSON body, and a wrong method gives 405 with an Allow header. A
// 70 KiB body gives 413, and so do 20 chunks of 0x1000 bytes (80 KiB) sent chunked. HEAD on a GET
// route answers 200.
TEST_F(KnobsTest, HttpMissesAndOversizedBodies) {
  const std::string base = svc->servers()[0].apiUrl;
  auto miss = httpCall("GET", base + "/v1/nothing");
  EXPECT_EQ(miss.status, 404);
  EXPECT_EQ(miss.body, R"({"error":"not found"})");
  auto method = httpCall("PUT", base + "/v1/rooms");
  EXPECT_EQ(method.status, 405);
  EXPECT_EQ(method.header("Allow"), "GET, POST");
  auto big = httpCall("POST", base + "/v1/join", std::string(70 * 1024, ' '));
  EXPECT_EQ(big.status, 413);
  // A chunked body is capped as well, whatever its chunks.
  std::string chunked = "POST /v1/join HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; ++i) chunked += "1000\r\n" + std::string(0x1000, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(rawStatus(base, chunked), 413);
  auto head = httpCall("HEAD", svc->registryUrl() + "/v1/servers");
  EXPECT_EQ(head.status, 200);
}

}  // namespace
}  // namespace quorlen::refsvc
