// The packet pumps of a running tunnel and its counters, against a DTLS or
// TLS peer on loopback that echoes packet messages and sends what a test asks.
#include <gtest/gtest.h>

#include "tunnel_fixture.h"

namespace quorlen {
namespace {

using linkpeer::Via;
using namespace tunneltest;

std::vector<uint8_t> packet(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

std::vector<uint8_t> packetMessage(const std::vector<uint8_t>& pkt) {
  std::vector<uint8_t> m{msgPacket};
  m.insert(m.end(), pkt.begin(), pkt.end());
  return m;
}

// The packet messages a peer received, in order.
std::vector<std::vector<uint8_t>> packetsAt(const linkpeer::LinkPeer& p) {
  std::vector<std::vector<uint8_t>> out;
  for (auto& r : p.received())
    if (!r.bytes.empty() && r.bytes[0] == msgPacket) out.push_back(r.bytes);
  return out;
}

linkpeer::PeerOptions over(Via via) {
  linkpeer::PeerOptions o;
  o.udp = via == Via::Dtls;
  return o;
}

const char* transportName(Via via) { return via == Via::Dtls ? "dtls" : "tls"; }

class Pumps : public TunnelTest, public ::testing::WithParamInterface<Via> {};

TEST_P(Pumps, CountersForKnownTraffic) {
  const Via via = GetParam();
  FakeRoom room(over(via));
  env->timings.keepalive = 1h;  // no keepalives among the messages looked at below
  auto t = connect(room.apiBase());
  ASSERT_TRUE(t) << t.error().text();
  Tunnel& tun = **t;
  EXPECT_EQ(tun.State(), "connected");
  EXPECT_EQ(tun.Transport(), transportName(via));

  // Adapter to link: the largest packet goes out whole behind its type byte;
  // a longer one and an empty one are dropped and not counted.
  const auto largest = packet(1600, 0xa1), small = packet(100, 0xc3);
  for (const auto& p : {largest, packet(1601, 0xb2), std::vector<uint8_t>{}, small}) env->dev->inject(p);
  ASSERT_TRUE(room.peer.waitReceived(3, 5s));  // the authentication and two packets
  ASSERT_TRUE(env->dev->waitIdle(5s));
  const auto sent = packetsAt(room.peer);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size(), 1601u);
  EXPECT_EQ(sent[0], packetMessage(largest));
  EXPECT_EQ(sent[1], packetMessage(small));
  EXPECT_EQ(tun.txBytes(), 1700u);

  // Link to adapter: the peer's echoes arrive without their type byte.
  ASSERT_TRUE(env->dev->waitWritten(2, 5s));
  EXPECT_EQ(env->dev->written(), (std::vector<std::vector<uint8_t>>{largest, small}));
  EXPECT_EQ(tun.rxBytes(), 1700u);

  // A packet message with no payload and a message of another type are signs
  // of life and nothing more. The wall clock is stepped before each so the
  // refresh is told apart from the last one.
  for (const auto& msg : {std::vector<uint8_t>{msgPacket}, std::vector<uint8_t>{9, 1, 2, 3}}) {
    env->clock.stepWall(std::chrono::nanoseconds(100s).count());
    const int64_t sentAt = env->clock.wallNanos();
    room.send(via, msg);
    EXPECT_TRUE(waitUntil([&] { return tun.lastRxNanos() >= sentAt; })) << "type " << int(msg[0]);
  }
  const auto payload = packet(3, 0x07);
  room.send(via, packetMessage(payload));
  ASSERT_TRUE(env->dev->waitWritten(3, 5s));
  EXPECT_EQ(env->dev->written(), (std::vector<std::vector<uint8_t>>{largest, small, payload}));
  EXPECT_EQ(tun.rxBytes(), 1703u);
  EXPECT_EQ(tun.txBytes(), 1700u);

  tun.stop(kStopDisconnected);
  EXPECT_EQ(tun.Stopped(), (std::pair<bool, std::string>{true, "disconnected"}));
  auto leaves = room.leaves();
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_TRUE(sameSession(leaves[0], room.grant("a1", "198.18.0.2")));
  EXPECT_TRUE(env->dev->closed());
}

// While the link is being dialled again there is no transport, and adapter
// packets are dropped rather than counted or kept for the next link.
TEST_P(Pumps, NoLinkWhileReconnecting) {
  const Via via = GetParam();
  FakeRoom room(over(via));
  env->timings.keepalive = 1h;
  auto t = connect(room.apiBase());
  ASSERT_TRUE(t) << t.error().text();
  Tunnel& tun = **t;

  env->dials->push({.hold = true});
  env->dials->lastLink()->Close();  // the link tears
  ASSERT_TRUE(env->dials->waitHeld());
  EXPECT_EQ(tun.State(), "reconnecting");
  EXPECT_EQ(tun.Transport(), "-");
  env->dev->inject(packet(60, 0xd4));
  ASSERT_TRUE(env->dev->waitIdle(5s));
  EXPECT_EQ(tun.txBytes(), 0u);

  env->dials->release();
  ASSERT_TRUE(waitUntil([&] { return tun.State() == "connected"; }));
  EXPECT_EQ(tun.Transport(), transportName(via));
  const auto later = packet(70, 0xe5);
  env->dev->inject(later);
  ASSERT_TRUE(env->dev->waitWritten(1, 5s));
  EXPECT_EQ(env->dev->written(), std::vector<std::vector<uint8_t>>{later});
  EXPECT_EQ(packetsAt(room.peer), std::vector<std::vector<uint8_t>>{packetMessage(later)});
  EXPECT_EQ(tun.txBytes(), 70u);
  EXPECT_EQ(env->dials->count(), 2);
}

INSTANTIATE_TEST_SUITE_P(Transports, Pumps, ::testing::Values(Via::Dtls, Via::Tls),
                         [](const auto& info) { return std::string(transportName(info.param)); });

// A write that times out on a peer that stopped reading takes the link down
// in the adapter reader; the link reader's read then fails on the same link.
// The two failures make one reconnection.
TEST_F(TunnelTest, TwoFailuresOfOneLinkReconnectOnce) {
  linkpeer::PeerOptions stalling = linktest::tlsOnly();
  stalling.stallAfterAuth = true;
  FakeRoom room(stalling);
  linkpeer::LinkPeer healthy(linktest::tlsOnly());
  env->timings.keepalive = 1h;
  env->linkTimings.write = 300ms;
  auto t = connect(room.apiBase());
  ASSERT_TRUE(t) << t.error().text();
  Tunnel& tun = **t;
  env->dials->retarget(healthy.addr(), healthy.cert().sha256Hex);

  // More than the socket buffers hold while nobody reads.
  for (int i = 0; i < 3000; ++i) env->dev->inject(packet(1600, uint8_t(i)));
  ASSERT_TRUE(env->dials->waitCount(2, 10s));
  ASSERT_TRUE(waitUntil([&] { return tun.State() == "connected"; }));
  ASSERT_TRUE(env->dev->waitIdle(20s));
  EXPECT_FALSE(env->dials->waitCount(3, 300ms)) << "a second reconnection for the same link";
  EXPECT_EQ(tun.Transport(), "tls");
}

}  // namespace
}  // namespace quorlen
