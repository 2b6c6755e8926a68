#pragma once
// The Linux TUN/TAP adapter: an interface made through /dev/net/tun under the
// name pattern quorl%d, without the packet-information header.
#include <net/if.h>

#include <memory>
#include <string>
#include <string_view>

#include "adapter/device.h"
#include "adapter/shared_fd.h"
#include "util/fd.h"

namespace quorlen {

class linuxDev final : public Device {
 public:
  // Takes ownership of fd, an open /dev/net/tun bound to interface `name`.
  linuxDev(int fd, std::string name, std::string mode, bool nonBlocking);

  Error Close() override;
  Error Configure(std::span<const uint8_t> ip, int64_t prefix, int64_t mtu) override;
  std::string Mode() const override { return mode; }
  std::string Name() const override { return name; }
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> pkt) override;

  // The wake-up event's descriptor; negative when none could be made.
  int wakerFd() const { return waker_.fd(); }

  // One ioctl on fd with a request record; the system's error, if any.
  static Error ioctl(int fd, unsigned long request, ifreq& req);

 private:
  SharedFd f;
  const std::string name;
  const std::string mode;
  // Set by Close; every wait on f includes it.
  Waker waker_;
  // When the descriptor could not be made non-blocking, wait before each
  // read so that Close can still end a waiting Read.
  const bool pollFirst_;
};

// Creates one interface; mode "tap" asks for TAP, anything else for TUN.
Result<std::shared_ptr<Device>> openLinux(std::string_view mode);

// The IPv4 address of a 4-byte or IPv4-mapped 16-byte ip, network order;
// 0.0.0.0 for anything else.
uint32_t ipv4Of(std::span<const uint8_t> ip);
// The netmask of a prefix length 0..32, network order; 0.0.0.0 outside that range.
uint32_t prefixMask(int64_t prefix);

}  // namespace quorlen
