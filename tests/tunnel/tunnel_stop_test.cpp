// Ending a tunnel: once, with the first message, leaving the room with the
// current grant; dials and rejoins that finish after the stop keep nothing;
// and nothing of a stopped tunnel stays behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include "tunnel_fixture.h"

namespace quorlen {
namespace {

using namespace tunneltest;

using StopResult = std::pair<bool, std::string>;

TEST_F(TunnelTest, StopIsOnceAndASecondCallerWaits) {
  FakeRoom room;
  auto t = connect(room.apiBase());
  ASSERT_TRUE(t) << t.error().text();
  std::shared_ptr<Tunnel> tun = std::move(*t);
  fake::Reply slowLeave = fake::Reply::json("{}");
  slowLeave.delay = 300ms;
  room.svc.on("POST", "/v1/leave", slowLeave);

  std::thread first([&] { tun->stop(kStopDisconnected); });
  ASSERT_TRUE(room.svc.waitForRequests(2, 5s));  // the join, then the first stop's leave
  EXPECT_EQ(tun->Stopped(), (StopResult{true, "disconnected"}));
  tun->stop("second");
  // The second call came back only once the first had finished.
  EXPECT_TRUE(env->dev->closed());
  first.join();
  // The adapter reader, woken by the closed adapter, stops with "adapter
  // closed" in vain: the first message stays.
  std::weak_ptr<Tunnel> w = tun;
  EXPECT_TRUE(waitUntil([&] { return w.use_count() == 1; })) << "threads still running";
  EXPECT_EQ(tun->Stopped(), (StopResult{true, "disconnected"}));
  EXPECT_EQ(room.leaves().size(), 1u);
  EXPECT_EQ(env->dev->closeCalls(), 1);
  EXPECT_TRUE(gone(tun));
}

TEST_F(TunnelTest, AdapterRemovedStopsTheTunnel) {
  FakeRoom room;
  auto t = connect(room.apiBase());
  ASSERT_TRUE(t) << t.error().text();
  std::shared_ptr<Tunnel> tun = std::move(*t);
  ASSERT_FALSE(tun->Stopped().first);
  env->dev->Close();
  ASSERT_TRUE(waitUntil([&] { return tun->Stopped().first; }));
  EXPECT_EQ(tun->Stopped(), (StopResult{true, "adapter closed"}));
  ASSERT_TRUE(room.svc.waitForRequests(2, 5s));
  auto leaves = room.leaves();
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_TRUE(sameSession(leaves[0], tun->Join()));
  EXPECT_EQ(tun->State(), "connected");  // the last value stays
  EXPECT_TRUE(gone(tun));
}

TEST_F(TunnelTest, StopDuringBackoffEndsAtOnce) {
  FakeRoom room;
  env->timings.firstDelay = 1h;
  auto t = connect(room.apiBase());
  ASSERT_TRUE(t) << t.error().text();
  std::shared_ptr<Tunnel> tun = std::move(*t);
  env->dials->failAll(Error::New("cannot reach the server (DTLS/UDP and TLS/TCP both failed): refused"));
  env->dials->lastLink()->Close();
  ASSERT_TRUE(env->backoffs->waitSleeps(1));
  tun->stop(kStopDisconnected);
  EXPECT_TRUE(gone(tun, 3s)) << "the supervisor stayed in its sleep";
  EXPECT_EQ(env->dials->count(), 2);
}

// A re-dial that succeeds after the stop: its link is closed, not installed
// (the peer would keep an installed link, and its reader, alive for ever).
TEST_F(TunnelTest, DialFinishingAfterStopKeepsNothing) {
  FakeRoom room;
  auto t = connect(room.apiBase());
  ASSERT_TRUE(t) << t.error().text();
  std::shared_ptr<Tunnel> tun = std::move(*t);
  const auto first = env->dials->lastLink();
  env->dials->push({.hold = true});
  first->Close();
  ASSERT_TRUE(env->dials->waitHeld());
  ASSERT_NE(env->dials->lastLink(), first) << "the late dial failed";
  tun->stop(kStopDisconnected);
  EXPECT_EQ(tun->Transport(), "-");
  env->dials->release();
  EXPECT_TRUE(gone(tun)) << "the late link was installed and is still read";
}

// A rejoin answered after the stop: the stop left the old session, and the
// new one is left too, whether or not it came with another address. The
// adapter, closed by the stop, refuses addresses as a real one would.
TEST_F(TunnelTest, RejoinFinishingAfterStopLeavesItsSession) {
  for (const char* ip : {"198.18.0.2", "198.18.0.3"}) {
    SCOPED_TRACE(ip);
    struct {
      std::mutex mu;
      std::condition_variable cv;
      bool waiting = false, open = false;
    } gate;
    env = std::make_unique<TunnelEnv>();
    FakeRoom room;
    const auto a1 = room.grant("a1", "198.18.0.2"), b2 = room.grant("b2", ip);
    auto t = connect(room.apiBase());
    ASSERT_TRUE(t) << t.error().text();
    std::shared_ptr<Tunnel> tun = std::move(*t);
    room.svc.on("POST", "/v1/join", [&](const fake::Request&) {
      std::unique_lock lk(gate.mu);
      gate.waiting = true;
      gate.cv.notify_all();
      gate.cv.wait_for(lk, 10s, [&] { return gate.open; });
      return grantReply(b2);
    });
    env->dials->push({errSessionUnknown});
    env->dials->lastLink()->Close();
    {
      std::unique_lock lk(gate.mu);
      ASSERT_TRUE(gate.cv.wait_for(lk, 5s, [&] { return gate.waiting; }));
    }
    tun->stop(kStopDisconnected);
    env->dev->failConfigure(Error::New("bad file descriptor"));
    {
      std::lock_guard lk(gate.mu);
      gate.open = true;
    }
    gate.cv.notify_all();
    ASSERT_TRUE(room.svc.waitForRequests(4, 5s));  // join, rejoin, two leaves
    auto leaves = room.leaves();
    ASSERT_EQ(leaves.size(), 2u);
    EXPECT_TRUE(sameSession(leaves[0], a1));
    EXPECT_TRUE(sameSession(leaves[1], b2));
    EXPECT_EQ(tun->Join(), a1);
    EXPECT_EQ(tun->Stopped(), (StopResult{true, "disconnected"}));
    EXPECT_EQ(env->dials->count(), 2);
    EXPECT_TRUE(gone(tun));
  }
}

int countTasks() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// A tunnel that carried traffic, lost its link twice (back on DTLS, then on
// TLS) and was stopped leaves no thread and no descriptor of its own.
TEST_F(TunnelTest, NothingLeftBehind) {
  RefRoom room;
  ASSERT_TRUE(room.ok());
  const int fds = linktest::countFds(), tasks = countTasks();
  {
    auto t = connect(room.apiBase(), RefRoom::kCode);
    ASSERT_TRUE(t) << t.error().text();
    std::shared_ptr<Tunnel> tun = std::move(*t);
    env->dev->inject(std::vector<uint8_t>(40, 0x45));
    ASSERT_TRUE(env->dev->waitIdle(5s));
    room.endpoint().dropAllLinks();
    ASSERT_TRUE(env->dials->waitCount(2));
    ASSERT_TRUE(waitUntil([&] { return tun->Transport() == "dtls"; }));
    ASSERT_FALSE(room.endpoint().setUdpMode(refsvc::UdpMode::Refuse));
    room.endpoint().dropAllLinks();
    ASSERT_TRUE(env->dials->waitCount(3));
    ASSERT_TRUE(waitUntil([&] { return tun->Transport() == "tls"; }));
    tun->stop(kStopDisconnected);
    EXPECT_FALSE(room.holds(tun->Join()));
    ASSERT_TRUE(gone(tun));
  }
  env.reset();  // its HTTP client keeps connections to the service
  EXPECT_TRUE(waitUntil([&] { return linktest::countFds() <= fds; }))
      << linktest::countFds() << " descriptors, " << fds << " before";
  EXPECT_TRUE(waitUntil([&] { return countTasks() <= tasks; })) << countTasks() << " threads, " << tasks << " before";
}

}  // namespace
}  // namespace quorlen
