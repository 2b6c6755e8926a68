#pragma once
// The virtual adapter as the rest of the program sees it: one interface whose
// Read and Write move one whole packet (TUN) or frame (TAP) per call.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorlen {

class Device {
 public:
  virtual ~Device() = default;

  // Closes the adapter; the kernel removes the interface. A Read that is
  // waiting returns at once with an error. A second Close returns an error
  // and does nothing else.
  virtual Error Close() = 0;
  // Gives the interface an IPv4 address (4 bytes, the 16-byte IPv4-mapped
  // form, or anything else for 0.0.0.0), the netmask of `prefix` and the MTU
  // (low 32 bits, unchecked), then brings it up.
  virtual Error Configure(std::span<const uint8_t> ip, int64_t prefix, int64_t mtu) = 0;
  // "tap" or "tun".
  virtual std::string Mode() const = 0;
  // The interface name the kernel chose, e.g. "quorl0".
  virtual std::string Name() const = 0;
  // Waits for one outgoing packet and reads it into buf; returns its length.
  // Fails once the adapter is closed, also when the call was already waiting.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Hands one whole packet to the machine in one write; returns the count written.
  virtual Result<size_t> Write(std::span<const uint8_t> pkt) = 0;
};

// The error that Read, Write and a second Close wrap once the adapter is closed.
const Error& errDeviceClosed();

// Creates one adapter of the given mode ("tap" or "tun").
using DeviceOpener = std::function<Result<std::shared_ptr<Device>>(std::string_view mode)>;

// The adapter for a new tunnel: TAP when the kernel allows it, else TUN.
Result<std::shared_ptr<Device>> openDevice();
// openDevice with another way of making each mode (tests use it to refuse TAP).
Result<std::shared_ptr<Device>> openDeviceWith(const DeviceOpener& openMode);

}  // namespace quorlen
