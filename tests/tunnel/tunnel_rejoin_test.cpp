// Rejoining after "session unknown to server": against the reference
// service (which really forgets sessions, hands out the lowest free address
// and ends rooms), and against a fake room server where the answers must be
// staged one by one.
#include <gtest/gtest.h>

#include "tunnel_fixture.h"

namespace quorlen {
namespace {

using namespace tunneltest;
using ConfigureCall = testsupport::FakeDevice::ConfigureCall;

// Each test starts from a tunnel joined to the reference service with its code. first keeps the
// grant of that initial join, for comparison with later grants.
class Rejoin : public TunnelTest {
 protected:
  void SetUp() override {
    // The service must be running before connect is tried against its API base.
    ASSERT_TRUE(room.ok());
    auto t = connect(room.apiBase(), RefRoom::kCode);
    ASSERT_TRUE(t) << t.error().text();
    tun = *t;
    first = tun->Join();
  }
  void TearDown() override {
    // The fixture's own reference to the tunnel is dropped before the base teardown runs on the
    // environment.
    tun.reset();
    TunnelTest::TearDown();
  }

  // The server forgets every session and drops every link: the tunnel's
  // re-dial is answered "session unknown to server".
  void forgetAndDrop(const std::function<void()>& meanwhile = {}) {
    // Sessions are forgotten before links are dropped, so the tunnel's re-dial is refused with
    // "session unknown to server". meanwhile runs between the two steps, while the address is free
    // and the old link is still up.
    room.svc->store().forgetSessions("main");
    if (meanwhile) meanwhile();
    room.endpoint().dropAllLinks();
  }

  RefRoom room;
  std::shared_ptr<Tunnel> tun;
  api::JoinResponse first;
};

TEST_F(Rejoin, SameAddressLeavesTheAdapterAndDialsAtOnce) {
  forgetAndDrop();
  // There are three dials: the initial one, the refused one still carrying the first grant
  // (grants[1]), and the one with the rejoined grant (grants[2]).
  ASSERT_TRUE(env->dials->waitCount(3, 10s));  // refused session, then the new one
  ASSERT_TRUE(waitUntil([&] { return tun->State() == "connected"; }));
  const auto second = tun->Join();
  EXPECT_NE(second.Session, first.Session);
  EXPECT_EQ(second.IP, first.IP);
  // One configure call means the adapter kept its address, since the rejoin returned the same IP.
  EXPECT_EQ(env->dev->configureCalls().size(), 1u);
  EXPECT_TRUE(env->backoffs->sleeps().empty()) << "slept between the rejoin and the dial";
  auto grants = env->dials->grants();
  ASSERT_EQ(grants.size(), 3u);
  EXPECT_EQ(grants[1], first);
  EXPECT_EQ(grants[2], second);
  // The service holds the new session until the stop, and not after it, so the stop's leave used
  // the current grant rather than first.
  EXPECT_TRUE(room.holds(second));

  tun->stop(kStopDisconnected);
  EXPECT_FALSE(room.holds(second)) << "the leave did not carry the current grant";
}

TEST_F(Rejoin, NewAddressReconfiguresTheAdapter) {
  api::JoinResponse other;
  // bob joins between forgetting and dropping. The service hands out the lowest free address, so
  // bob takes first.IP and the tunnel's rejoin must get another.
  forgetAndDrop([&] { other = room.joinAs(env->http, "bob"); });  // bob takes the freed address
  EXPECT_EQ(other.IP, first.IP);
  ASSERT_TRUE(env->dials->waitCount(3, 10s));
  ASSERT_TRUE(waitUntil([&] { return tun->State() == "connected"; }));
  const auto second = tun->Join();
  EXPECT_NE(second.IP, first.IP);
  // The second configure call carries the new address with the new grant's prefix and MTU.
  EXPECT_EQ(env->dev->configureCalls(),
            (std::vector<ConfigureCall>{{grantedAddress(first.IP), first.Prefix, first.MTU},
                                        {grantedAddress(second.IP), second.Prefix, second.MTU}}));
  EXPECT_TRUE(env->backoffs->sleeps().empty());
}

TEST_F(Rejoin, RoomEndedStopsTheTunnel) {
  // Ending the room and then dropping its links makes the rejoin find no room. The tunnel stops
  // without a back-off sleep, and its state stays at the last value, "reconnecting".
  auto ended = room.svc->store().endRoom("main", RefRoom::kCode);
  ASSERT_TRUE(ended) << ended.error().text();
  room.endpoint().dropRoom(ended->roomId);
  ASSERT_TRUE(waitUntil([&] { return tun->Stopped().first; }));
  EXPECT_EQ(tun->Stopped().second, "room ended: room not found");
  EXPECT_EQ(tun->State(), "reconnecting");
  EXPECT_TRUE(env->backoffs->sleeps().empty());
  EXPECT_TRUE(env->dev->waitClosed(5s));
}

TEST_F(TunnelTest, FailedReaddressStopsAndLeavesWithTheOldGrant) {
  FakeRoom room;
  // b2 has a different address, so the rejoin needs re-addressing, which then fails. The second
  // dial is refused with session unknown, which leads to that rejoin.
  const auto a1 = room.grant("a1", "198.18.0.2"), b2 = room.grant("b2", "198.18.0.3");
  room.answerJoins({grantReply(a1), grantReply(b2)});
  auto t = connect(room.apiBase());
  ASSERT_TRUE(t) << t.error().text();
  Tunnel& tun = **t;
  env->dev->failConfigure(Error::New("no such device"));
  env->dials->push({errSessionUnknown});
  env->dials->lastLink()->Close();

  // The tunnel stops after the failed re-address. The stored grant stays a1, and two dials show
  // that b2 was never dialled.
  ASSERT_TRUE(waitUntil([&] { return tun.Stopped().first; }));
  EXPECT_EQ(tun.Stopped().second, "cannot re-address adapter: no such device");
  EXPECT_EQ(tun.State(), "reconnecting");
  EXPECT_EQ(tun.Join(), a1);
  EXPECT_EQ(env->dev->configureCalls(), (std::vector<ConfigureCall>{{grantedAddress("198.18.0.2"), 24, 1400},
                                                                     {grantedAddress("198.18.0.3"), 24, 1400}}));
  // Four requests are expected: the join, the rejoin and two leaves, one for a1 from the stop and
  // one giving back b2.
  ASSERT_TRUE(room.svc.waitForRequests(4, 5s));
  auto leaves = room.leaves();
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_TRUE(sameSession(leaves[0], a1)) << "the stop's leave carries the stored grant";
  EXPECT_TRUE(sameSession(leaves[1], b2)) << "the grant never used is given back";
  EXPECT_EQ(env->dials->count(), 2);
}

// A failed rejoin other than 404 sleeps and tries again with the old grant;
// a rejoin that succeeds is stored and the stop leaves with it.
TEST_F(TunnelTest, RejoinFailingWith500SleepsAndRetries) {
  FakeRoom room;
  // b2 keeps a1's address, so the adapter is configured only once. Dial 2 is refused, the rejoin
  // gets 500 and a sleep follows, dial 3 with a1 is refused, the rejoin gets b2, and dial 4 with
  // b2 connects.
  const auto a1 = room.grant("a1", "198.18.0.2"), b2 = room.grant("b2", "198.18.0.2");
  room.answerJoins({grantReply(a1), errorReply(500, "try later"), grantReply(b2)});
  auto t = connect(room.apiBase());
  ASSERT_TRUE(t) << t.error().text();
  Tunnel& tun = **t;
  env->dials->push({errSessionUnknown});
  env->dials->push({errSessionUnknown});
  env->dials->lastLink()->Close();

  ASSERT_TRUE(env->dials->waitCount(4));
  ASSERT_TRUE(waitUntil([&] { return tun.State() == "connected"; }));
  // Only one sleep follows, the one after the 500; the successful rejoin dials without sleeping.
  EXPECT_EQ(env->backoffs->sleeps(), std::vector<std::chrono::nanoseconds>{scaledSeconds(1)});
  auto grants = env->dials->grants();
  ASSERT_EQ(grants.size(), 4u);
  EXPECT_EQ(grants[2], a1) << "the attempt after a failed rejoin dials the old grant";
  EXPECT_EQ(grants[3], b2);
  EXPECT_EQ(tun.Join(), b2);
  EXPECT_EQ(room.joins().size(), 3u);
  EXPECT_EQ(env->dev->configureCalls().size(), 1u);

  tun.stop(kStopDisconnected);
  auto leaves = room.leaves();
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_TRUE(sameSession(leaves[0], b2));
}

}  // namespace
}  // namespace quorlen
