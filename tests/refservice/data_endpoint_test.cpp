// The data endpoint against independent OpenSSL clients on loopback.
#include "refservice/data_endpoint.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "test_peer.h"
#include "util/hex.h"

namespace quorlen::refsvc {
namespace {

using testing::TestPeer;

// Sessions as a room server would hold them; the tests add and forget them.
class Directory : public SessionDirectory {
 public:
  // Assigning by id overwrites any earlier grant for the same id.
  void add(uint64_t id, const SessionKey& key, SessionGrant g) {
    std::lock_guard lk(mu_);
    sessions_[id] = {key, std::move(g)};
  }
  // Returns the grant only when the id exists and the whole key matches. An unknown id and a wrong
  // key both give nullopt, and the tests expect the endpoint to answer both with 5.
  std::optional<SessionGrant> authenticate(uint64_t id, const SessionKey& key) override {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.first != key) return std::nullopt;
    return it->second.second;
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, std::pair<SessionKey, SessionGrant>> sessions_;
};

// Byte i is seed + i, wrapping at 256. For example, seed 0x02 gives 02 03 04 and so on. Tests seed
// with the low byte of the id, so distinct ids can share a key; lookup is still by id.
SessionKey keyOf(uint8_t seed) {
  SessionKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

// Packs a dotted quad most significant byte first. For example, ip(198, 19, 1, 2) gives
// 0xC6130102.
constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

class DataEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DataEndpointConfig cfg;
    cfg.serverId = "main";
    // A 400 ms authentication timeout lets LinkThatNeverAuthenticatesIsDropped see the drop well
    // inside its 3000 ms recv.
    cfg.authTimeoutMs = 400;
    cfg.tickMs = 20;
    cfg.keepaliveMs = 60000;  // tests that want keepalives make their own endpoint
    auto r = DataEndpoint::start(cfg, dir);
    // A failed ASSERT here skips the test body, so tests never run with a null ep.
    ASSERT_TRUE(r.ok()) << r.error().text();
    ep = std::move(*r);
  }

  // A session in `room` granted `addr`, with its own id and key.
  uint64_t session(const std::string& room, uint32_t addr, bool tap = false) {
    // Ids count up from 0x1001, so every session created within one test is distinct.
    uint64_t id = ++lastId;
    dir.add(id, keyOf(static_cast<uint8_t>(id)), SessionGrant{room, tap, addr, 24});
    return id;
  }

  // A link dialled and authenticated for `id` (accepted with message 4).
  std::unique_ptr<TestPeer> join(uint64_t id, bool dtls) {
    // join uses EXPECT, not ASSERT, because gtest's ASSERT cannot return from a function that
    // returns a value. Failures are recorded and the peer is still returned.
    auto p = std::make_unique<TestPeer>();
    EXPECT_TRUE(p->dial("127.0.0.1", ep->port(), dtls)) << p->error();
    EXPECT_TRUE(p->sendAuth(id, keyOf(static_cast<uint8_t>(id))));
    auto reply = p->recv(2000);
    // Only the first byte is checked, so an acceptance with trailing bytes also passes.
    EXPECT_TRUE(reply && !reply->empty() && (*reply)[0] == 4);
    return p;
  }

  RoomCountersSnapshot countersOf(const std::string& room) {
    // A room with no entry yields a value-initialized snapshot rather than a failure.
    for (auto& c : ep->counters())
      if (c.room == room) return c;
    return {};
  }

  Directory dir;
  std::unique_ptr<DataEndpoint> ep;
  uint64_t lastId = 0x1000;
};

struct TransportCase {
  const char* name;
  bool dtls;
};
// Transport-generic tests loop over both entries, and SCOPED_TRACE names the transport in any
// failure message.
const TransportCase kTransports[] = {{"dtls", true}, {"tls", false}};

TEST_F(DataEndpointTest, HandshakePresentsTheFingerprintAndAnswersAuthentication) {
  for (const auto& tc : kTransports) {
    SCOPED_TRACE(tc.name);
    const uint64_t id = session("r1", ip(198, 19, 1, 1));
    TestPeer good;
    ASSERT_TRUE(good.dial("127.0.0.1", ep->port(), tc.dtls)) << good.error();
    // The SHA-256 of the certificate presented in the handshake, hex-encoded, must equal the pin
    // the endpoint publishes.
    auto fp = good.certSha256();
    EXPECT_EQ(hexEncode(fp.data(), fp.size()), ep->certSha256());
    if (tc.dtls) {
      EXPECT_EQ(good.protocol(), "DTLSv1.2");
      EXPECT_TRUE(good.extendedMasterSecret());
    }
    ASSERT_TRUE(good.sendAuth(id, keyOf(static_cast<uint8_t>(id))));
    auto reply = good.recv(2000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, std::vector<uint8_t>{4});

    // A wrong key and an unknown session both get 5, and the link ends.
    for (auto [sid, key] : {std::pair{id, keyOf(0x77)}, std::pair{id + 999, keyOf(0)}}) {
      TestPeer bad;
      ASSERT_TRUE(bad.dial("127.0.0.1", ep->port(), tc.dtls)) << bad.error();
      ASSERT_TRUE(bad.sendAuth(sid, key));
      auto r = bad.recv(2000);
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, std::vector<uint8_t>{5});
      // After the 5, nothing more arrives and the peer sees the link closed.
      EXPECT_FALSE(bad.recv(2000));
      EXPECT_TRUE(bad.closed());
    }
  }
}

TEST_F(DataEndpointTest, LinkThatNeverAuthenticatesIsDropped) {
  for (const auto& tc : kTransports) {
    SCOPED_TRACE(tc.name);
    TestPeer p;
    ASSERT_TRUE(p.dial("127.0.0.1", ep->port(), tc.dtls)) << p.error();
    EXPECT_FALSE(p.recv(3000));
    EXPECT_TRUE(p.closed());
  }
  // A first message that is not an authentication ends the link as well.
  TestPeer q;
  ASSERT_TRUE(q.dial("127.0.0.1", ep->port(), false)) << q.error();
  // This is sent over TLS only: a first message of type 3 instead of an authentication.
  ASSERT_TRUE(q.send({3}));
  EXPECT_FALSE(q.recv(3000));
  EXPECT_TRUE(q.closed());
}

TEST_F(DataEndpointTest, TunRoomsRelayByAddressAndStayApart) {
  auto a1 = join(session("A", ip(198, 19, 1, 1)), true);
  auto a2 = join(session("A", ip(198, 19, 1, 2)), false);
  auto a3 = join(session("A", ip(198, 19, 1, 3)), true);
  auto b1 = join(session("B", ip(198, 19, 1, 1)), true);  // same address, other room

  // The packet is addressed to a2's granted address, so it must be relayed to a2 alone, even
  // though a2 dialled over TLS.
  auto toA2 = testing::ipv4Packet(ip(198, 19, 1, 1), ip(198, 19, 1, 2), 7);
  ASSERT_TRUE(a1->send(toA2));
  auto got = a2->recvData(2000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, toA2);  // relayed unchanged, over the other transport

  auto toA1 = testing::ipv4Packet(ip(198, 19, 1, 2), ip(198, 19, 1, 1), 8);
  ASSERT_TRUE(a2->send(toA1));
  got = a1->recvData(2000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, toA1);

  // The .255 destination is expected to reach every other member of room A, but not the sender.
  auto bcast = testing::ipv4Packet(ip(198, 19, 1, 1), ip(198, 19, 1, 255), 9);
  ASSERT_TRUE(a1->send(bcast));
  for (auto* p : {a2.get(), a3.get()}) {
    got = p->recvData(2000);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bcast);
  }
  // Nothing of room A reached room B, and a3 got only the broadcast.
  EXPECT_FALSE(b1->recvData(300));
  EXPECT_FALSE(a3->recvData(100));
  EXPECT_FALSE(a1->recvData(100));  // no echo to the sender

  // The three sends give rxPackets 3. Delivery gives txPackets 4: one each to a2 and a1, plus the
  // broadcast to a2 and a3. Each relayed packet is 21 bytes, so txBytes is 84.
  auto a = countersOf("A");
  EXPECT_EQ(a.rxPackets, 3u);
  EXPECT_EQ(a.txPackets, 4u);
  EXPECT_EQ(a.txBytes, 4u * 21);
  EXPECT_EQ(countersOf("B").txPackets, 0u);
}

TEST_F(DataEndpointTest, TapRoomsLearnAddresses) {
  const std::array<uint8_t, 6> macA{2, 0, 0, 0, 0, 0xa}, macB{2, 0, 0, 0, 0, 0xb}, bcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  auto a = join(session("T", ip(198, 19, 2, 1), true), true);
  auto b = join(session("T", ip(198, 19, 2, 2), true), false);
  auto c = join(session("T", ip(198, 19, 2, 3), true), true);
  auto tun = join(session("T", ip(198, 19, 2, 4), false), true);  // other mode: never a receiver

  // The destination comes first. A broadcast from macA reaches b and c and teaches the endpoint
  // that macA is behind a.
  auto hello = testing::ethFrame(bcast, macA, 1);
  ASSERT_TRUE(a->send(hello));
  for (auto* p : {b.get(), c.get()}) {
    auto got = p->recvData(2000);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, hello);
  }
  // b answers a's learned address: only a hears it; then a's reply to b
  // (learned from that answer) reaches b alone.
  auto reply = testing::ethFrame(macA, macB, 2);
  ASSERT_TRUE(b->send(reply));
  auto got = a->recvData(2000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, reply);
  auto back = testing::ethFrame(macB, macA, 3);
  ASSERT_TRUE(a->send(back));
  got = b->recvData(2000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, back);
  // c already consumed the flooded hello, so any further frame would be misdirected.
  EXPECT_FALSE(c->recvData(300));
  EXPECT_FALSE(tun->recvData(100));
}

TEST_F(DataEndpointTest, ManyDtlsClientsShareTheSocket) {
  std::vector<std::unique_ptr<TestPeer>> peers;
  // All twelve DTLS links share the endpoint's single UDP port and must all count as up.
  for (int i = 0; i < 12; ++i) peers.push_back(join(session("M", ip(198, 19, 3, static_cast<uint8_t>(i + 1))), true));
  EXPECT_EQ(ep->links().up, 12u);
  // The limited broadcast address 0xffffffff must reach each of the other eleven.
  auto bcast = testing::ipv4Packet(ip(198, 19, 3, 1), 0xffffffffu, 5);
  ASSERT_TRUE(peers[0]->send(bcast));
  for (size_t i = 1; i < peers.size(); ++i) {
    auto got = peers[i]->recvData(2000);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, bcast);
  }
}

TEST_F(DataEndpointTest, RedialReplacesTheSessionsLink) {
  const uint64_t id = session("R", ip(198, 19, 4, 1));
  auto first = join(id, true);
  // Redialling the same id over TLS closes the DTLS link, leaving one link.
  auto second = join(id, false);
  EXPECT_FALSE(first->recvData(2000));
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(ep->links().up, 1u);
}

TEST_F(DataEndpointTest, ClientRestartingFromTheSamePortGetsANewLink) {
  const uint64_t id = session("P", ip(198, 19, 4, 1));
  uint16_t local = 0;
  {
    auto first = join(id, true);
    local = first->localPort();
  }  // gone without a goodbye, as a crashed client
  TestPeer again;
  // Dialling with a 3000 ms timeout from the same local port must yield a fresh, accepted link,
  // with only one DTLS link counted.
  ASSERT_TRUE(again.dial("127.0.0.1", ep->port(), true, 3000, local)) << again.error();
  ASSERT_TRUE(again.sendAuth(id, keyOf(static_cast<uint8_t>(id))));
  auto r = again.recv(2000);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<uint8_t>{4});
  EXPECT_EQ(ep->links().dtls, 1u);
}

TEST_F(DataEndpointTest, DropKnobsEndTheRightLinks) {
  auto a = join(session("A", ip(198, 19, 1, 1)), true);
  auto b = join(session("B", ip(198, 19, 2, 1)), false);
  const uint64_t cid = session("C", ip(198, 19, 3, 1));
  auto c = join(cid, true);

  // Each knob must end only its own target: dropRoom takes a, dropSession takes c, and b survives
  // until dropAllLinks.
  ep->dropRoom("A");
  EXPECT_FALSE(a->recvData(2000));
  EXPECT_TRUE(a->closed());
  ep->dropSession(cid);
  EXPECT_FALSE(c->recvData(2000));
  EXPECT_TRUE(c->closed());
  EXPECT_FALSE(b->closed());
  EXPECT_EQ(ep->links().up, 1u);
  ep->dropAllLinks();
  EXPECT_FALSE(b->recvData(2000));
  EXPECT_TRUE(b->closed());
}

TEST_F(DataEndpointTest, SilentEndpointAcceptsButNeverAnswers) {
  const uint64_t id = session("S", ip(198, 19, 5, 1));
  auto other = join(session("S", ip(198, 19, 5, 2)), true);
  // While silent, the handshake still completes, but neither the authentication nor traffic
  // relayed toward the session gets any answer.
  ep->setSilent(true);
  TestPeer p;
  ASSERT_TRUE(p.dial("127.0.0.1", ep->port(), true)) << p.error();
  ASSERT_TRUE(p.sendAuth(id, keyOf(static_cast<uint8_t>(id))));
  EXPECT_FALSE(p.recv(1000));
  ASSERT_TRUE(other->send(testing::ipv4Packet(ip(198, 19, 5, 2), ip(198, 19, 5, 1), 1)));
  EXPECT_FALSE(p.recv(300));
  ep->setSilent(false);
  auto again = join(id, true);  // answered again once the knob is off
}

TEST_F(DataEndpointTest, UdpCanBeRefusedDroppedAndRestored) {
  const uint64_t id = session("U", ip(198, 19, 6, 1));
  auto before = join(id, true);
  // The test treats a false return from setUdpMode as success. Refuse must end the existing DTLS
  // link and make new DTLS dials fail within 1500 ms.
  ASSERT_FALSE(ep->setUdpMode(UdpMode::Refuse));
  EXPECT_FALSE(before->recvData(2000));
  EXPECT_TRUE(before->closed());
  TestPeer refused;
  EXPECT_FALSE(refused.dial("127.0.0.1", ep->port(), true, 1500));
  auto overTls = join(id, false);  // TLS still works

  // Drop, unlike Refuse, gives no rejection: the client's handshake just times out.
  ASSERT_FALSE(ep->setUdpMode(UdpMode::Drop));
  TestPeer dropped;
  EXPECT_FALSE(dropped.dial("127.0.0.1", ep->port(), true, 1000));
  EXPECT_EQ(dropped.error(), "handshake timed out");

  // With UDP open again, joining the same id over DTLS replaces overTls, which is why exactly one
  // link is up.
  ASSERT_FALSE(ep->setUdpMode(UdpMode::Open));
  auto after = join(id, true);
  EXPECT_EQ(ep->links().up, 1u);
}

// This test builds its own endpoint with a 150 ms keepalive. After the acceptance, two messages of
// the single byte 3 must each arrive within 2000 ms on either transport.
TEST(DataEndpointTiming, IdleLinksHearKeepalives) {
  Directory dir;
  DataEndpointConfig cfg;
  cfg.serverId = "k";
  cfg.keepaliveMs = 150;
  cfg.tickMs = 20;
  auto ep = DataEndpoint::start(cfg, dir);
  ASSERT_TRUE(ep.ok()) << ep.error().text();
  dir.add(1, keyOf(1), SessionGrant{"K", false, ip(198, 19, 7, 1), 24});
  for (const auto& tc : kTransports) {
    SCOPED_TRACE(tc.name);
    TestPeer p;
    ASSERT_TRUE(p.dial("127.0.0.1", (*ep)->port(), tc.dtls)) << p.error();
    ASSERT_TRUE(p.sendAuth(1, keyOf(1)));
    auto r = p.recv(2000);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::vector<uint8_t>{4});
    for (int i = 0; i < 2; ++i) {
      r = p.recv(2000);
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, std::vector<uint8_t>{3});
    }
  }
}

}  // namespace
}  // namespace quorlen::refsvc
