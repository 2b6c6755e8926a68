#pragma once
// An in-memory adapter for tests above the adapter: a test injects the
// packets that Read returns, collects what is written, sees every Configure
// call and can make Configure or Write fail.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/device.h"

namespace quorlen::testsupport {

class FakeDevice final : public Device {
 public:
  struct ConfigureCall {
    std::vector<uint8_t> ip;
    int64_t prefix = 0;
    int64_t mtu = 0;
    friend bool operator==(const ConfigureCall&, const ConfigureCall&) = default;
  };

  explicit FakeDevice(std::string name = "quorl0", std::string mode = "tun");

  Error Close() override;
  Error Configure(std::span<const uint8_t> ip, int64_t prefix, int64_t mtu) override;
  std::string Mode() const override { return mode_; }
  std::string Name() const override { return name_; }
  // Waits for an injected packet; a packet longer than buf is cut to its size.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> pkt) override;

  // Queues one packet for Read.
  void inject(std::vector<uint8_t> pkt);
  // Makes every later Configure (or Write) fail with err; a null error
  // makes them succeed again. Failed calls are recorded all the same.
  void failConfigure(Error err);
  void failWrite(Error err);

  std::vector<ConfigureCall> configureCalls() const;
  std::vector<std::vector<uint8_t>> written() const;
  bool closed() const;
  // Number of Close calls, the refused second ones included.
  int closeCalls() const;

  // Bounded waits for the device's callers; true when the condition came.
  bool waitWritten(size_t count, std::chrono::milliseconds timeout) const;
  bool waitConfigureCalls(size_t count, std::chrono::milliseconds timeout) const;
  bool waitClosed(std::chrono::milliseconds timeout) const;
  // Until a Read is waiting for a packet.
  bool waitReading(std::chrono::milliseconds timeout) const;
  // Until every injected packet was taken and a Read waits again: with one
  // reader, it has finished handling all of them.
  bool waitIdle(std::chrono::milliseconds timeout) const;

 private:
  const std::string name_;
  const std::string mode_;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> inbound_;
  std::vector<std::vector<uint8_t>> written_;
  std::vector<ConfigureCall> configures_;
  Error configureErr_;
  Error writeErr_;
  bool closed_ = false;
  int closeCalls_ = 0;
  int readersWaiting_ = 0;
};

}  // namespace quorlen::testsupport
