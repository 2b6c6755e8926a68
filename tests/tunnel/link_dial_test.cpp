// dialLink against real DTLS and TLS peers on loopback: the transport choice,
// the authentication exchange and the errors the user sees.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <optional>

#include "link_fixture.h"
#include "util/hex.h"

namespace quorlen {
namespace {

using linkpeer::LinkPeer;
using linkpeer::PeerOptions;
using linkpeer::Reply;
using linkpeer::Via;
using linktest::fastTimings;
using linktest::grantFor;
using linktest::tlsOnly;

// Prefix of every error where both transports failed; tests compare the full text as this prefix
// plus the final cause.
constexpr const char* kCannotReach = "cannot reach the server (DTLS/UDP and TLS/TCP both failed): ";

// A packet message sent on the link comes back from the peer's echo.
void expectEcho(clink& l) {
  // The first byte marks a packet message. Comparing the whole echo checks that the type byte and
  // payload survive the round trip unchanged.
  const std::vector<uint8_t> msg = {msgPacket, 0x45, 0x00, 0x01, 0x02};
  ASSERT_FALSE(l.writeRaw(msg)) << "write";
  std::array<uint8_t, kLinkBufferSize> buf{};
  auto n = l.read(buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), msg);
}

// Counts the messages the peer got over one transport. A bool adds as 0 or 1.
size_t receivedOver(const LinkPeer& p, Via via) {
  size_t n = 0;
  for (const auto& r : p.received()) n += r.via == via;
  return n;
}

TEST(DialLink, PrefersDtls) {
  LinkPeer peer;
  auto l = dialLink(grantFor(peer), fastTimings());
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ((*l)->transport, "dtls");
  EXPECT_FALSE((*l)->stream);
  expectEcho(**l);
  // No TCP connection at all: TLS is not tried once DTLS works.
  EXPECT_EQ(peer.tcpAccepted(), 0);
  (*l)->Close();
}

TEST(DialLink, UdpRefusedFallsBackToTls) {
  LinkPeer peer;
  // With UDP refused, the dial falls back to TLS, which yields a stream link and exactly one TCP
  // connection.
  peer.refuseUdp();
  auto l = dialLink(grantFor(peer), fastTimings());
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ((*l)->transport, "tls");
  EXPECT_TRUE((*l)->stream);
  expectEcho(**l);
  EXPECT_EQ(peer.tcpAccepted(), 1);
}

// What becomes of each reply to the authentication, on either transport.
TEST(DialLink, AuthenticationReplies) {
  enum class Want { Dtls, Tls, SessionUnknown, Unexpected, Timeout };
  auto withDtlsReply = [](Reply r) {
    PeerOptions o;
    o.dtlsReply = r;
    return o;
  };
  struct Case {
    const char* name;
    PeerOptions opts;
    Want want;
    // The number of TCP connections the peer should have accepted; 0 means TLS was never tried.
    int tcpConnections;
  } cases[] = {
      {"dtls: 4 with more bytes", withDtlsReply(Reply::AcceptWithTrailer), Want::Dtls, 0},
      {"dtls: 5, no TCP at all", withDtlsReply(Reply::UnknownSession), Want::SessionUnknown, 0},
      {"dtls: other type, then TLS", withDtlsReply(Reply::OtherType), Want::Tls, 1},
      {"dtls: no reply, then TLS", withDtlsReply(Reply::Silent), Want::Tls, 1},
      {"tls: 4 with more bytes", tlsOnly(Reply::AcceptWithTrailer), Want::Tls, 1},
      {"tls: 5", tlsOnly(Reply::UnknownSession), Want::SessionUnknown, 1},
      {"tls: empty reply", tlsOnly(Reply::Empty), Want::Unexpected, 1},
      {"tls: other type", tlsOnly(Reply::OtherType), Want::Unexpected, 1},
      {"tls: no reply", tlsOnly(Reply::Silent), Want::Timeout, 1},
  };
  // The peer lives in the inner block, so its sockets are closed before the fd count is compared.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fdsBefore = linktest::countFds();
    {
      LinkPeer peer(c.opts);
      auto l = dialLink(grantFor(peer), fastTimings());
      switch (c.want) {
        case Want::Dtls:
        case Want::Tls:
          ASSERT_TRUE(l.ok()) << l.error().text();
          EXPECT_EQ((*l)->transport, c.want == Want::Dtls ? "dtls" : "tls");
          expectEcho(**l);
          break;
        case Want::SessionUnknown:
          ASSERT_FALSE(l.ok());
          // The "5" rows show an unknown-session reply ends the dial at once. Over DTLS it does
          // not fall back, since that row has no TCP. Other replies or silence over DTLS move on
          // to TLS, while over TLS they are final errors.
          EXPECT_TRUE(is(l.error(), errSessionUnknown));
          EXPECT_EQ(l.error().text(), "session unknown to server");
          break;
        case Want::Unexpected:
          ASSERT_FALSE(l.ok());
          EXPECT_EQ(l.error().text(), "unexpected handshake reply");
          break;
        case Want::Timeout:
          // Returned as it is: the server answered the TLS dial, so this is
          // not a "cannot reach" failure.
          ASSERT_FALSE(l.ok());
          EXPECT_TRUE(is(l.error(), errTimeout)) << l.error().text();
          EXPECT_EQ(l.error().text().find("cannot reach"), std::string::npos) << l.error().text();
          break;
      }
      EXPECT_EQ(peer.tcpAccepted(), c.tcpConnections);
    }
    // Every connection the dial made, kept or dropped, is closed by now.
    EXPECT_EQ(linktest::countFds(), fdsBefore);
  }
}

TEST(DialLink, AuthenticationMessageOnTheWire) {
  LinkPeer peer;
  LinkGrant g = grantFor(peer, "ff");
  // Thirty-two hex characters decode to 16 bytes of 0xee.
  g.key = std::string(32, 'e');  // 16 bytes: the rest of the key is zeros
  auto l = dialLink(g, fastTimings());
  ASSERT_TRUE(l.ok()) << l.error().text();
  auto got = peer.received();
  ASSERT_FALSE(got.empty());
  // Expected layout: one type byte, then session "ff" as 8 big-endian bytes, then the key padded
  // out to 32 bytes.
  std::vector<uint8_t> want = {1, 0, 0, 0, 0, 0, 0, 0, 0xff};
  want.insert(want.end(), 16, 0xee);
  want.insert(want.end(), 16, 0x00);
  EXPECT_EQ(got.front().via, Via::Dtls);
  // The bytes are compared as hex strings, so a failure prints readable values.
  EXPECT_EQ(hexEncode(got.front().bytes), hexEncode(want));
}

// A record that cannot authenticate fails before any packet leaves.
TEST(DialLink, BadRecordFailsBeforeAnyDial) {
  struct Case {
    const char* name;
    std::string session, key;
    const char* wantText;
  } cases[] = {
      {"17 significant digits", "1ffffffffffffffff", linktest::kKeyHex, "more than 64 bits"},
      {"empty session", "", linktest::kKeyHex, "empty"},
      {"session with prefix", "0x1f", linktest::kKeyHex, "invalid byte"},
      {"key not hexadecimal", "1", "xyz0", "invalid byte"},
      {"key of odd length", "1", "abc", "odd length"},
  };
  LinkPeer peer;
  for (const auto& c : cases) {
    LinkGrant g = grantFor(peer, c.session);
    g.key = c.key;
    auto l = dialLink(g, fastTimings());
    ASSERT_FALSE(l.ok()) << c.name;
    EXPECT_NE(l.error().text().find(c.wantText), std::string::npos) << c.name << ": " << l.error().text();
  }
  // Any dial would have been answered, and counted, before dialLink returned.
  EXPECT_EQ(peer.dtlsSessions(), 0);
  EXPECT_EQ(peer.tcpAccepted(), 0);
}

TEST(DialLink, WrongPinFailsBothWaysWithTheTlsCause) {
  LinkPeer peer;
  LinkGrant g = grantFor(peer);
  // The pin belongs to a freshly made certificate, so it cannot match the peer's.
  g.certSha256 = linkpeer::makeSelfSignedCert().sha256Hex;
  auto l = dialLink(g, fastTimings());
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().text(), std::string(kCannotReach) + "server certificate does not match the pinned fingerprint");
  EXPECT_TRUE(is(l.error(), errPinMismatch));
  // DTLS opens a session but fails before completing the handshake. TLS then connects once and is
  // refused too, and the reported cause is the TLS one.
  EXPECT_EQ(peer.dtlsSessions(), 1) << "DTLS was tried first";
  EXPECT_EQ(peer.dtlsHandshakes(), 0);
  EXPECT_EQ(peer.tcpAccepted(), 1);
  EXPECT_TRUE(peer.received().empty()) << "nothing is sent to an unpinned server";
}

TEST(DialLink, UpperCasePinMatches) {
  LinkPeer peer;
  LinkGrant g = grantFor(peer);
  // The cast to unsigned char keeps toupper defined for every char value.
  for (char& ch : g.certSha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto l = dialLink(g, fastTimings());
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ((*l)->transport, "dtls");
}

TEST(DialLink, DtlsWithoutExtendedMasterSecretIsRefused) {
  PeerOptions o;
  // Without the extended master secret, DTLS is started but no authentication goes over it, and
  // the dial moves on to TLS.
  o.extendedMasterSecret = false;
  {
    LinkPeer peer(o);
    auto l = dialLink(grantFor(peer), fastTimings());
    ASSERT_TRUE(l.ok()) << l.error().text();
    EXPECT_EQ((*l)->transport, "tls");
    EXPECT_EQ(peer.dtlsSessions(), 1);
    EXPECT_EQ(receivedOver(peer, Via::Dtls), 0u) << "no authentication over a link without EMS";
  }
  // With TCP off as well, both transports fail and the reported cause is the TCP dial error.
  o.tcp = false;
  LinkPeer udpOnly(o);
  auto l = dialLink(grantFor(udpOnly), fastTimings());
  ASSERT_FALSE(l.ok());
  // rfind with position 0 returning 0 is a starts-with check.
  EXPECT_EQ(l.error().text().rfind(kCannotReach, 0), 0u) << l.error().text();
  EXPECT_NE(l.error().text().find("dial tcp 127.0.0.1:"), std::string::npos) << l.error().text();
}

// A UDP port that takes datagrams and never answers: the DTLS attempt ends at
// its own limit and TLS takes over.
TEST(DialLink, SilentUdpEndsAtTheDtlsLimit) {
  LinkPeer peer(tlsOnly());
  // The peer has only TLS, so its port number is normally free on UDP. The test binds it itself,
  // and skips if something else holds it.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(peer.port());
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    GTEST_SKIP() << "UDP port " << peer.port() << " is taken";
  }
  LinkTimings t = fastTimings();
  // The DTLS limit is raised to 500 ms for this test.
  t.dtlsHandshake = std::chrono::milliseconds(500);
  auto l = dialLink(grantFor(peer), t);
  ::close(s);
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ((*l)->transport, "tls");
}

TEST(DialLink, UnreachableAddresses) {
  uint16_t freePort;
  {
    LinkPeer gone;
    freePort = gone.port();
  }
  struct Case {
    std::string addr;
    std::string wantCause;
  } cases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:" + std::to_string(freePort),
       "dial tcp 127.0.0.1:" + std::to_string(freePort) + ": connection refused"},
  };
  for (const auto& c : cases) {
    LinkGrant g{"1", linktest::kKeyHex, std::string(64, '0'), c.addr};
    auto l = dialLink(g, fastTimings());
    ASSERT_FALSE(l.ok()) << c.addr;
    // Neither address gets as far as a server: one has no port, and the other is refused. Both
    // still carry the "cannot reach" prefix.
    EXPECT_EQ(l.error().text(), kCannotReach + c.wantCause);
  }
}

}  // namespace
}  // namespace quorlen
