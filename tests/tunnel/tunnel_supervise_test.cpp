// The supervisor: silence judged on the wall clock at each tick, the
// back-off between failed re-dials, and the ten-minute limit on the
// monotonic clock. Both clocks are stepped rather than waited out.
#include <gtest/gtest.h>

#include "tunnel_fixture.h"

namespace quorlen {
namespace {

using namespace tunneltest;

TEST(SilentTooLong, OnlyStrictlyLongerSilenceCounts) {
  constexpr int64_t last = 1'700'000'000'000'000'000;
  const std::chrono::nanoseconds limit = 30s;
  struct Case {
    int64_t now;
    bool want;
  } cases[] = {
      {last, false},
      {last + limit.count() - 1, false},
      {last + limit.count(), false},
      {last + limit.count() + 1, true},
      {last + 3 * limit.count(), true},
      {last - limit.count() - 1, false},  // the clock went back
  };
  for (const auto& c : cases) EXPECT_EQ(silentTooLong(c.now, last, limit), c.want) << c.now - last;
}

size_t keepalivesAt(const linkpeer::LinkPeer& p) {
  size_t n = 0;
  for (const auto& r : p.received()) n += r.bytes == std::vector<uint8_t>{msgKeepalive};
  return n;
}

// The peer never sends anything, so the link's last sign of life is its
// installation; the steps of the wall clock decide when it is too old.
TEST_F(TunnelTest, SilenceIsJudgedOnTheWallClockAtTicks) {
  FakeRoom room;
  auto t = connect(room.apiBase());
  ASSERT_TRUE(t) << t.error().text();
  Tunnel& tun = **t;

  env->clock.stepWall(std::chrono::nanoseconds(29s).count());
  // Three more keepalives: the ticks in between judged the silence after the step.
  const size_t seen = keepalivesAt(room.peer);
  ASSERT_TRUE(waitUntil([&] { return keepalivesAt(room.peer) >= seen + 3; }));
  EXPECT_EQ(env->dials->count(), 1);
  EXPECT_EQ(tun.State(), "connected");

  env->clock.stepWall(std::chrono::nanoseconds(2s).count());
  ASSERT_TRUE(env->dials->waitCount(2));
  ASSERT_TRUE(waitUntil([&] { return tun.State() == "connected"; }));
  EXPECT_TRUE(env->backoffs->sleeps().empty());

  // The new link counts its silence from its installation: the ticks that
  // follow (ten of them) leave it up. (The peer is not asked here: it serves
  // one DTLS client at a time and may still be busy with the old one's
  // farewell.)
  EXPECT_FALSE(env->dials->waitCount(3, 10 * 20ms));
}

// Sleeps of 1, 2, 4, 8, 16, 16 ... (scaled) between failed attempts; the
// attempt that starts more than ten minutes of monotonic time after the
// reconnection began stops the tunnel instead. A wall-clock jump of an hour
// does not count.
TEST_F(TunnelTest, BackoffAndTheTenMinuteLimit) {
  FakeRoom room;
  auto t = connect(room.apiBase());
  ASSERT_TRUE(t) << t.error().text();
  Tunnel& tun = **t;
  env->dials->failAll(Error::New("cannot reach the server (DTLS/UDP and TLS/TCP both failed): refused"));
  env->backoffs->onSleep([clock = &env->clock](size_t n) {
    if (n == 1) clock->stepWall(std::chrono::nanoseconds(1h).count());
    if (n == 6) clock->stepMono(std::chrono::nanoseconds(10min - 1s).count());  // one more attempt
    if (n == 7) clock->stepMono(std::chrono::nanoseconds(2s).count());          // past the limit
  });
  env->dials->lastLink()->Close();

  ASSERT_TRUE(waitUntil([&] { return tun.Stopped().first; }));
  EXPECT_EQ(tun.Stopped().second, "could not reconnect for 10 minutes");
  EXPECT_EQ(tun.State(), "reconnecting");
  std::vector<std::chrono::nanoseconds> want;
  for (int s : {1, 2, 4, 8, 16, 16, 16}) want.push_back(scaledSeconds(s));
  EXPECT_EQ(env->backoffs->sleeps(), want);
  EXPECT_EQ(env->dials->count(), 8);  // the first link, then seven attempts
  ASSERT_TRUE(env->dev->waitClosed(5s));  // the stop's last step, after its leave
  auto leaves = room.leaves();
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_TRUE(sameSession(leaves[0], room.grant("a1", "198.18.0.2")));
}

// Dial failures that are not "session unknown to server" never rejoin.
TEST_F(TunnelTest, OtherDialFailuresDoNotRejoin) {
  FakeRoom room;
  auto t = connect(room.apiBase());
  ASSERT_TRUE(t) << t.error().text();
  Tunnel& tun = **t;
  env->dials->push({errUnexpectedHandshake});
  env->dials->push({Error::New("certificate fingerprint mismatch")});
  env->dials->lastLink()->Close();
  ASSERT_TRUE(env->dials->waitCount(4));
  ASSERT_TRUE(waitUntil([&] { return tun.State() == "connected"; }));
  EXPECT_EQ(room.joins().size(), 1u);
  EXPECT_EQ(env->backoffs->sleeps(), (std::vector<std::chrono::nanoseconds>{scaledSeconds(1), scaledSeconds(2)}));
}

}  // namespace
}  // namespace quorlen
