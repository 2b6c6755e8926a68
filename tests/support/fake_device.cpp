/*
 * Fake device whose whole state is kept behind one mutex. One condition variable is notified after
 * each change, so both a blocked Read and the tests' bounded wait helpers wake and recheck their
 * own predicates. Read blocks until a packet is injected or Close is called; once closed, Read and
 * Write fail. Configure and Close calls are recorded for the test to inspect.
 */
#include "support/fake_device.h"

#include <algorithm>
#include <cstring>

namespace quorlen::testsupport {

FakeDevice::FakeDevice(std::string name, std::string mode) : name_(std::move(name)), mode_(std::move(mode)) {}

Error FakeDevice::Close() {
  std::lock_guard lock(mu_);
  ++closeCalls_;
  // A repeated Close is still counted, but it returns the closed error instead of succeeding
  // again.
  if (closed_) return wrap("close " + name_, errDeviceClosed());
  closed_ = true;
  cv_.notify_all();
  return {};
}

Error FakeDevice::Configure(std::span<const uint8_t> ip, int64_t prefix, int64_t mtu) {
  std::lock_guard lock(mu_);
  configures_.push_back({std::vector<uint8_t>(ip.begin(), ip.end()), prefix, mtu});
  cv_.notify_all();
  // The call is appended before the configured error is returned, so failing calls are recorded
  // too.
  return configureErr_;
}

Result<size_t> FakeDevice::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  // The waiting reader is counted and announced before blocking, which lets waitReading and
  // waitIdle see that a Read is parked.
  ++readersWaiting_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return closed_ || !inbound_.empty(); });
  --readersWaiting_;
  // Closed is checked before the queue, so packets still queued at Close are never returned.
  if (closed_) return wrap("read " + name_, errDeviceClosed());
  std::vector<uint8_t> pkt = std::move(inbound_.front());
  inbound_.pop_front();
  // Example: a 1500-byte packet read into a 1024-byte buffer returns 1024, and the last 476 bytes
  // are dropped.
  size_t n = std::min(pkt.size(), buf.size());
  std::copy_n(pkt.begin(), n, buf.begin());
  return n;
}

Result<size_t> FakeDevice::Write(std::span<const uint8_t> pkt) {
  std::lock_guard lock(mu_);
  if (closed_) return wrap("write " + name_, errDeviceClosed());
  if (writeErr_) return writeErr_;
  written_.emplace_back(pkt.begin(), pkt.end());
  cv_.notify_all();
  return pkt.size();
}

void FakeDevice::inject(std::vector<uint8_t> pkt) {
  std::lock_guard lock(mu_);
  inbound_.push_back(std::move(pkt));
  cv_.notify_all();
}

void FakeDevice::failConfigure(Error err) {
  std::lock_guard lock(mu_);
  configureErr_ = std::move(err);
}

void FakeDevice::failWrite(Error err) {
  std::lock_guard lock(mu_);
  writeErr_ = std::move(err);
}

std::vector<FakeDevice::ConfigureCall> FakeDevice::configureCalls() const {
  std::lock_guard lock(mu_);
  return configures_;
}

std::vector<std::vector<uint8_t>> FakeDevice::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

bool FakeDevice::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int FakeDevice::closeCalls() const {
  std::lock_guard lock(mu_);
  return closeCalls_;
}

bool FakeDevice::waitWritten(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return written_.size() >= count; });
}

bool FakeDevice::waitConfigureCalls(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return configures_.size() >= count; });
}

bool FakeDevice::waitClosed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

bool FakeDevice::waitReading(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return readersWaiting_ > 0; });
}

bool FakeDevice::waitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Both parts are needed: an empty queue alone is also true before the reader has taken anything,
  // and a parked Read confirms the last packet was fully handled.
  return cv_.wait_for(lock, timeout, [&] { return readersWaiting_ > 0 && inbound_.empty(); });
}

}  // namespace quorlen::testsupport
