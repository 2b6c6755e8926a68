// The Linux adapter against the real kernel, each test in a network
// namespace of its own: naming, the TAP-then-TUN choice, open failures,
// Configure as the kernel reads it back, and Close.
#include "adapter/linux_dev.h"

#include <linux/capability.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "adapter/device.h"
#include "kernel_view.h"
#include "support/netns.h"

namespace quorlen {
namespace {

using adaptertest::ifAddr;
using adaptertest::ifExists;
using adaptertest::ifFlags;
using adaptertest::ifHwAddr;
using adaptertest::ifMtu;
using namespace std::chrono_literals;

constexpr uint8_t kAddr[4] = {198, 18, 0, 1};

// The exact names the tests expect, starting at quorl0, depend on the fresh network namespace that
// NetnsTest provides.
class AdapterTest : public testsupport::NetnsTest {};

// A failed open records a test failure but does not end the test. Callers stop on the returned
// nullptr with ASSERT.
std::shared_ptr<Device> mustOpen(std::string_view mode) {
  auto dev = openLinux(mode);
  EXPECT_TRUE(dev.ok()) << dev.error().text();
  return dev ? *dev : nullptr;
}

// Returns -1 when the query fails, a value that matches no ARPHRD constant.
int hwFamily(const std::string& name) {
  auto hw = ifHwAddr(name);
  return hw ? hw->first : -1;
}

// While quorl0 is held, openDevice (TAP first) gets quorl1. Once quorl0 is closed, the next open
// takes that number again.
TEST_F(AdapterTest, NamesTakeTheLowestFreeNumber) {
  auto first = mustOpen("tun");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Name(), "quorl0");  // exact: no trailing zero bytes
  EXPECT_EQ(first->Mode(), "tun");

  auto dev = openDevice();
  ASSERT_TRUE(dev.ok()) << dev.error().text();
  auto second = *dev;
  EXPECT_EQ(second->Name(), "quorl1");
  EXPECT_EQ(second->Mode(), "tap");
  EXPECT_TRUE(ifExists("quorl0"));
  EXPECT_TRUE(ifExists("quorl1"));

  // The kernel made what was asked for.
  EXPECT_EQ(hwFamily("quorl0"), ARPHRD_NONE);
  EXPECT_EQ(hwFamily("quorl1"), ARPHRD_ETHER);

  // Closing quorl0 must remove the interface, otherwise the third open could not get the same
  // name.
  ASSERT_TRUE(first->Close().ok());
  auto third = mustOpen("tap");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Name(), "quorl0");
  EXPECT_TRUE(second->Close().ok());
  EXPECT_TRUE(third->Close().ok());
}

// The opener records every mode it is asked for. Refusing TAP must lead to exactly one TUN
// attempt, made after it.
TEST_F(AdapterTest, RefusedTapFallsBackToTun) {
  std::vector<std::string> asked;
  auto dev = openDeviceWith([&](std::string_view mode) -> Result<std::shared_ptr<Device>> {
    asked.emplace_back(mode);
    if (mode == "tap") return Error::New("TUNSETIFF(tap): operation not permitted");
    return openLinux(mode);
  });
  ASSERT_TRUE(dev.ok()) << dev.error().text();
  EXPECT_EQ(asked, (std::vector<std::string>{"tap", "tun"}));
  EXPECT_EQ((*dev)->Mode(), "tun");
  EXPECT_EQ(hwFamily((*dev)->Name()), ARPHRD_NONE);
  EXPECT_TRUE((*dev)->Close().ok());
}

// Runs fn on a thread of its own, so that what it changes about the thread
// (capabilities, mount namespace) ends with it.
template <class F>
auto onOwnThread(F fn) {
  // get() blocks until fn has finished on its new thread and passes its result back, so the test
  // body carries on in its own unchanged thread.
  return std::async(std::launch::async, fn).get();
}

TEST_F(AdapterTest, WithoutCapNetAdminBothModesAreRefused) {
  // Counted before the opens, to show that each refused open closes its descriptor.
  const int fdsBefore = adaptertest::openFdCount();
  auto text = onOwnThread([]() -> std::string {
    // Capabilities belong to a thread: drop CAP_NET_ADMIN from this one only.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &hdr, data) != 0) return "capget failed";
    // Capability bits come in two 32-bit words. Only the effective bit is cleared, so the thread's
    // permitted set is unchanged.
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    if (::syscall(SYS_capset, &hdr, data) != 0) return "capset failed";
    auto dev = openDevice();
    return dev ? "opened " + (*dev)->Name() : dev.error().text();
  });
  // Both halves carry the same permission hint after the operation-not-permitted text.
  EXPECT_EQ(text,
            "cannot create a virtual adapter. TAP: TUNSETIFF(tap): operation not permitted (run as root or grant "
            "CAP_NET_ADMIN) | TUN: TUNSETIFF(tun): operation not permitted (run as root or grant CAP_NET_ADMIN)");
  EXPECT_EQ(adaptertest::openFdCount(), fdsBefore) << "a refused descriptor was left open";
}

TEST_F(AdapterTest, MissingCloneDeviceShowsInBothHalves) {
  struct Outcome {
    std::string skip, combined;
    Error tun;
  };
  // A non-empty skip means the environment could not be set up, and the test is skipped rather
  // than failed.
  auto out = onOwnThread([]() -> Outcome {
    // Hide /dev/net in a mount namespace of this thread only.
    if (::unshare(CLONE_NEWNS) != 0) return {"cannot unshare the mount namespace", "", {}};
    // Making "/" recursively private first stops the tmpfs mount over /dev/net from propagating to
    // other mount namespaces.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev/net", "tmpfs", 0, nullptr) != 0) {
      return {"cannot mount over /dev/net", "", {}};
    }
    auto dev = openDevice();
    auto tun = openLinux("tun");
    return {"", dev ? "opened" : dev.error().text(), tun ? Error{} : tun.error()};
  });
  if (!out.skip.empty()) GTEST_SKIP() << out.skip;
  const std::string half = "open /dev/net/tun: no such file or directory (run as root or grant CAP_NET_ADMIN)";
  EXPECT_EQ(out.combined, "cannot create a virtual adapter. TAP: " + half + " | TUN: " + half);
  EXPECT_EQ(out.tun.text(), half);
  // The ENOENT from opening the clone device must stay reachable through as<int> beneath the added
  // text.
  const int* errnoValue = as<int>(out.tun);
  ASSERT_NE(errnoValue, nullptr) << "the system error is not reachable as the cause";
  EXPECT_EQ(*errnoValue, ENOENT);
}

struct MaskCase {
  int64_t prefix;
  const char* mask;
};

TEST_F(AdapterTest, ConfigureSetsAddressNetmaskMtuAndBringsTheLinkUp) {
  const MaskCase cases[] = {
      {32, "255.255.255.255"},
      {25, "255.255.255.128"},
      {24, "255.255.255.0"},
      {20, "255.255.240.0"},
      {1, "128.0.0.0"},
      {0, "0.0.0.0"},
      {33, "0.0.0.0"},
      {-1, "0.0.0.0"},
      {(int64_t{1} << 32) + 24, "0.0.0.0"},  // out of range, not cut to 24
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("prefix " + std::to_string(c.prefix));
    // Each case gets a new device, so every configuration starts from an unconfigured interface.
    auto dev = mustOpen("tun");
    ASSERT_TRUE(dev);
    Error err = dev->Configure(kAddr, c.prefix, 1400);
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(ifAddr(dev->Name(), SIOCGIFADDR).value(), "198.18.0.1");
    EXPECT_EQ(ifAddr(dev->Name(), SIOCGIFNETMASK).value(), c.mask);
    EXPECT_EQ(ifMtu(dev->Name()).value(), 1400);
    // The mask isolates UP and RUNNING from the other flags, and both must be set.
    EXPECT_EQ(ifFlags(dev->Name()).value() & (IFF_UP | IFF_RUNNING), IFF_UP | IFF_RUNNING);
    EXPECT_TRUE(dev->Close().ok());
  }
}

TEST_F(AdapterTest, ConfigureAgainReplacesTheValues) {
  auto dev = mustOpen("tap");
  ASSERT_TRUE(dev);
  ASSERT_TRUE(dev->Configure(kAddr, 24, 1400).ok());
  // Address, prefix and MTU all differ from the first call, so each of the three must be
  // overwritten.
  const uint8_t next[4] = {198, 19, 7, 9};
  Error err = dev->Configure(next, 16, 1280);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(ifAddr(dev->Name(), SIOCGIFADDR).value(), "198.19.7.9");
  EXPECT_EQ(ifAddr(dev->Name(), SIOCGIFNETMASK).value(), "255.255.0.0");
  EXPECT_EQ(ifMtu(dev->Name()).value(), 1280);
  EXPECT_TRUE(dev->Close().ok());
}

TEST_F(AdapterTest, MappedAddressConfiguresItsIpv4Form) {
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 18, 0, 9};
  auto dev = mustOpen("tun");
  ASSERT_TRUE(dev);
  Error err = dev->Configure(mapped, 24, 1400);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(ifAddr(dev->Name(), SIOCGIFADDR).value(), "198.18.0.9");
  EXPECT_TRUE(dev->Close().ok());
}

TEST_F(AdapterTest, AddressWithoutIpv4FormLeavesNoAddressAndTheKernelRefusesTheMask) {
  const std::vector<uint8_t> noIpv4[] = {
      {},
      {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
  };
  for (const auto& ip : noIpv4) {
    SCOPED_TRACE("ip of " + std::to_string(ip.size()) + " bytes");
    auto dev = mustOpen("tun");
    ASSERT_TRUE(dev);
    // SIOCSIFADDR with 0.0.0.0 gives no address, so the netmask has nothing to go on.
    Error err = dev->Configure(ip, 24, 1400);
    // Configure stops at the failed netmask step. With no address assigned, reading the address
    // back fails as well.
    EXPECT_EQ(err.text(), "set netmask: cannot assign requested address");
    EXPECT_FALSE(ifAddr(dev->Name(), SIOCGIFADDR).ok());
    EXPECT_TRUE(dev->Close().ok());
  }
}

TEST_F(AdapterTest, MtuIsPassedOnUnchecked) {
  struct MtuCase {
    int64_t mtu;
    int expect;  // 0: refused by the kernel
  };
  // 2^32+1280 shows that the MTU is cut to its low 32 bits. 0 and -1 reach the kernel and are
  // refused with EINVAL.
  const MtuCase cases[] = {
      {1400, 1400},
      {(int64_t{1} << 32) + 1280, 1280},  // only the low 32 bits reach the kernel
      {0, 0},
      {-1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mtu " + std::to_string(c.mtu));
    auto dev = mustOpen("tun");
    ASSERT_TRUE(dev);
    Error err = dev->Configure(kAddr, 24, c.mtu);
    if (c.expect) {
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(ifMtu(dev->Name()).value(), c.expect);
    } else {
      EXPECT_EQ(err.text(), "set mtu: invalid argument");
      const int* errnoValue = as<int>(err);
      ASSERT_NE(errnoValue, nullptr);
      EXPECT_EQ(*errnoValue, EINVAL);
      // What the earlier steps set stays; the link was not brought up.
      EXPECT_EQ(ifAddr(dev->Name(), SIOCGIFADDR).value(), "198.18.0.1");
      EXPECT_EQ(ifAddr(dev->Name(), SIOCGIFNETMASK).value(), "255.255.255.0");
      EXPECT_EQ(ifFlags(dev->Name()).value() & IFF_UP, 0);
    }
    EXPECT_TRUE(dev->Close().ok());
  }
}

TEST_F(AdapterTest, CloseWakesAWaitingReadAndRemovesTheInterface) {
  const int fdsBefore = adaptertest::openFdCount();
  auto dev = mustOpen("tun");
  ASSERT_TRUE(dev);
  const std::string name = dev->Name();
  // Held by shared_ptr so the detached thread owns the promise even if the test body ends first.
  auto tid = std::make_shared<std::promise<pid_t>>();
  // The reader holds its own copy of dev, so the Device stays alive even if Read never returns and
  // the test gives up.
  auto reader = adaptertest::detached([dev, tid]() mutable {
    tid->set_value(::gettid());
    std::vector<uint8_t> buf(2048);
    auto got = dev->Read(buf);
    dev.reset();  // before the result is seen, so the test can count descriptors
    return got;
  });
  // Only close once the reader is parked inside Read.
  ASSERT_TRUE(adaptertest::waitThreadAsleep(tid->get_future().get(), 5s));
  // Closes from the test thread while the reader is blocked in Read on the same device.
  ASSERT_TRUE(dev->Close().ok());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "Close did not wake the waiting Read";
  auto got = reader.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "read /dev/net/tun: file already closed");
  // The error returned after Close must match errDeviceClosed under `is`, besides its text.
  EXPECT_TRUE(is(got.error(), errDeviceClosed()));

  std::vector<uint8_t> buf(2048);
  // After Close, Read, Write and a second Close all fail with the closed state instead of touching
  // a reused descriptor.
  EXPECT_EQ(dev->Read(buf).error().text(), "read /dev/net/tun: file already closed");
  EXPECT_EQ(dev->Write(buf).error().text(), "write /dev/net/tun: file already closed");
  Error again = dev->Close();
  EXPECT_EQ(again.text(), "close /dev/net/tun: file already closed");

  EXPECT_FALSE(ifExists(name));
  // Cross-check through ip(8): a nonzero exit status means the link no longer exists.
  auto shown = testsupport::runCommand({"ip", "link", "show", "dev", name});
  ASSERT_TRUE(shown.ok()) << shown.error().text();
  EXPECT_NE(shown->exitStatus, 0) << shown->output;
  // Drops the test's last reference, since the reader already dropped its own, so the descriptor
  // count can return to where it started.
  dev.reset();
  EXPECT_EQ(adaptertest::openFdCount(), fdsBefore);
}

TEST_F(AdapterTest, CloseDuringTrafficEndsEveryCallerAndLeaksNothing) {
  const int fdsBefore = adaptertest::openFdCount();
  auto dev = mustOpen("tun");
  ASSERT_TRUE(dev);
  ASSERT_TRUE(dev->Configure(kAddr, 24, 1400).ok());
  const std::string name = dev->Name();
  // Datagrams to a closed port of our own address: the kernel answers each
  // with an ICMP error back through the adapter, so the reader has work too.
  const auto pkt = adaptertest::udpPacket({198, 18, 0, 2}, 40000, {198, 18, 0, 1}, 9, "traffic");

  // Shared so each detached caller owns the counter and the promise.
  auto writes = std::make_shared<std::atomic<int>>(0);
  auto busy = std::make_shared<std::promise<void>>();  // set once 200 packets went in
  // Each caller drops its reference before its result is seen, so the test
  // can count descriptors afterwards.
  auto writer = [&] {
    return [dev, pkt, writes, busy]() mutable -> Error {
      // The bound makes a writer that never sees the close end with its own error instead of
      // looping forever.
      for (int i = 0; i < 1000000; ++i) {
        auto n = dev->Write(pkt);
        if (!n) {
          dev.reset();
          return n.error();
        }
        // fetch_add returns the old value, so only the write that brings the count to exactly 200
        // sets the promise. A second set_value would throw.
        if (writes->fetch_add(1) + 1 == 200) busy->set_value();
      }
      return Error::New("writer never saw the close");
    };
  };
  auto w1 = adaptertest::detached(writer());
  auto w2 = adaptertest::detached(writer());
  auto r = adaptertest::detached([dev]() mutable -> Error {
    std::vector<uint8_t> buf(2048);
    for (int i = 0; i < 1000000; ++i) {
      auto n = dev->Read(buf);
      if (!n) {
        dev.reset();
        return n.error();
      }
    }
    return Error::New("reader never saw the close");
  });
  // Close is called only once traffic is flowing, so it races with Write and Read calls already in
  // progress.
  ASSERT_EQ(busy->get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(dev->Close().ok());
  // Every caller, both writers and the reader, must finish within 5 s with an error that matches
  // errDeviceClosed.
  for (auto* f : {&w1, &w2, &r}) {
    ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
    Error err = f->get();
    EXPECT_TRUE(is(err, errDeviceClosed())) << err.text();
  }
  EXPECT_FALSE(ifExists(name));
  dev.reset();
  EXPECT_EQ(adaptertest::openFdCount(), fdsBefore);
}

}  // namespace
}  // namespace quorlen
