#pragma once
// What the kernel says about an interface, and small packet builders, for the
// adapter's tests.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "adapter/device.h"
#include "util/fd.h"

namespace quorlen::adaptertest {

// An IPv4 address of an interface (SIOCGIFADDR, SIOCGIFNETMASK) as a dotted quad.
Result<std::string> ifAddr(const std::string& name, unsigned long request);
Result<int> ifMtu(const std::string& name);
Result<int> ifFlags(const std::string& name);
// The hardware address family (ARPHRD_*) and the address itself.
Result<std::pair<int, std::array<uint8_t, 6>>> ifHwAddr(const std::string& name);
bool ifExists(const std::string& name);

// Number of open descriptors of this process.
int openFdCount();
// Waits (bounded) until thread tid is asleep in the kernel.
bool waitThreadAsleep(pid_t tid, std::chrono::milliseconds timeout);

// Runs fn on a detached thread: a call that never returns fails its test
// instead of hanging it. fn must own what it uses.
template <class F>
auto detached(F fn) {
  std::packaged_task<std::invoke_result_t<F>()> task(std::move(fn));
  auto done = task.get_future();
  std::thread(std::move(task)).detach();
  return done;
}

// Reads packets from dev on a thread of its own until one satisfies match
// (at most 200 packets). When none has come within the timeout, dev is
// closed to end the read, and the result is empty.
std::optional<std::vector<uint8_t>> readMatching(Device& dev,
                                                 const std::function<bool(const std::vector<uint8_t>&)>& match,
                                                 std::chrono::milliseconds timeout);

using Ip4 = std::array<uint8_t, 4>;
// An IPv4 header (checksummed) and a UDP header (no checksum) around payload.
std::vector<uint8_t> udpPacket(Ip4 src, uint16_t srcPort, Ip4 dst, uint16_t dstPort, const std::string& payload);

// A UDP socket bound to addr:port in the calling thread's namespace.
Result<UniqueFd> boundUdpSocket(Ip4 addr, uint16_t port);

}  // namespace quorlen::adaptertest
