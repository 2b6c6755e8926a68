// The shared test helpers other test programs build on: the namespace
// fixture, running a command, and the fake adapter.
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "kernel_view.h"
#include "support/fake_device.h"
#include "support/netns.h"

namespace quorlen {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeDevice;
using testsupport::runCommand;

// Returns the inode of this thread's network namespace file, so two calls show whether the thread
// has moved; thread-self is used because a namespace switch applies to the calling thread.
ino_t netnsInode() {
  struct stat st {};
  ::stat("/proc/thread-self/ns/net", &st);
  return st.st_ino;
}

TEST(Netns, EntersAFreshNamespaceWithLoUpAndGoesBack) {
  // Skips rather than fails whenever the helper returns a non-empty reason.
  if (std::string why = testsupport::netnsSkipReason(); !why.empty()) GTEST_SKIP() << why;
  const ino_t outside = netnsInode();
  {
    auto ns = testsupport::Netns::enter();
    ASSERT_TRUE(ns.ok()) << ns.error().text();
    EXPECT_NE(netnsInode(), outside);
    // Loopback must already be up in the fresh namespace.
    EXPECT_NE(adaptertest::ifFlags("lo").value() & IFF_UP, 0);
    // A child started now lives in the same namespace: it sees only lo.
    auto links = runCommand({"ip", "-o", "link", "show"});
    ASSERT_TRUE(links.ok()) << links.error().text();
    EXPECT_EQ(links->exitStatus, 0);
    // ip -o prints one line per link, so exactly one newline means only lo is visible.
    EXPECT_EQ(std::count(links->output.begin(), links->output.end(), '\n'), 1) << links->output;
  }
  // Leaving the block must have returned the thread to the namespace it started in.
  EXPECT_EQ(netnsInode(), outside);
}

TEST(RunCommand, ReportsStatusAndBothOutputs) {
  // Both streams land in output in write order, and exit 3 comes back as exitStatus.
  auto res = runCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->exitStatus, 3);
  EXPECT_EQ(res->output, "out\nerr\n");
}

TEST(RunCommand, KillsAChildThatOutlivesItsTime) {
  const auto start = std::chrono::steady_clock::now();
  auto res = runCommand({"sleep", "30"}, 200ms);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().text(), "run sleep: timed out after 200 ms");
  // The bound shows the child was killed at the timeout rather than waited out, while leaving room
  // for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunCommand, MissingProgramIsAnError) {
  auto res = runCommand({"quorlen-no-such-program"});
  ASSERT_FALSE(res.ok());
  // The reason depends on the PATH entries searched (missing, or not searchable).
  EXPECT_EQ(res.error().text().rfind("run quorlen-no-such-program: ", 0), 0u) << res.error().text();
}

TEST(FakeDevice, CarriesPacketsBothWays) {
  FakeDevice dev("quorl3", "tap");
  EXPECT_EQ(dev.Name(), "quorl3");
  EXPECT_EQ(dev.Mode(), "tap");
  dev.inject({1, 2, 3, 4, 5});
  std::vector<uint8_t> small(3);
  // Reading a 5-byte packet into a 3-byte buffer returns 3 and the first three bytes.
  auto n = dev.Read(small);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(small, (std::vector<uint8_t>{1, 2, 3}));

  const std::vector<uint8_t> out = {9, 8, 7};
  // Write runs on another thread; waitWritten waits for one recorded packet, so the check does not
  // depend on when the task is scheduled.
  auto w = std::async(std::launch::async, [&] { return dev.Write(out); });
  EXPECT_TRUE(dev.waitWritten(1, 5s));
  EXPECT_EQ(w.get().value(), 3u);
  EXPECT_EQ(dev.written(), (std::vector<std::vector<uint8_t>>{out}));

  // The armed error is returned as is by the next Write.
  dev.failWrite(Error::New("no buffer space available"));
  EXPECT_EQ(dev.Write(out).error().text(), "no buffer space available");
}

TEST(FakeDevice, RecordsConfigureAndFailsOnRequest) {
  FakeDevice dev;
  const uint8_t ip[4] = {198, 18, 0, 1};
  EXPECT_TRUE(dev.Configure(ip, 24, 1400).ok());
  dev.failConfigure(Error::New("set mtu: invalid argument"));
  // With failConfigure armed, Configure returns that error yet still records the call.
  EXPECT_EQ(dev.Configure({}, 33, 0).text(), "set mtu: invalid argument");
  EXPECT_TRUE(dev.waitConfigureCalls(2, 1s));
  using Call = FakeDevice::ConfigureCall;
  // Calls are kept in order with their address bytes, prefix and MTU, the failed one included.
  EXPECT_EQ(dev.configureCalls(), (std::vector<Call>{{{198, 18, 0, 1}, 24, 1400}, {{}, 33, 0}}));
}

TEST(FakeDevice, CloseWakesAWaitingRead) {
  FakeDevice dev;
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(2048);
    return dev.Read(buf);
  });
  // Waiting until the reader is blocked in Read makes Close wake a pending read rather than fail a
  // later one.
  ASSERT_TRUE(dev.waitReading(5s));
  EXPECT_TRUE(dev.Close().ok());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(is(reader.get().error(), errDeviceClosed()));
  // A second Close fails but is still counted, hence two calls.
  EXPECT_FALSE(dev.Close().ok());
  EXPECT_EQ(dev.closeCalls(), 2);
  EXPECT_TRUE(dev.closed());
  EXPECT_FALSE(dev.Write(std::vector<uint8_t>{1}).ok());
}

}  // namespace
}  // namespace quorlen
