#include "adapter/shared_fd.h"

#include <unistd.h>

namespace quorlen {

SharedFd::~SharedFd() {
  // Owners destroy us only when no thread can be inside a Use.
  if (!(state_.load(std::memory_order_acquire) & kClosed)) release();
}

SharedFd::Use SharedFd::use() {
  uint64_t s = state_.load(std::memory_order_acquire);
  // Never count a user once closed: after that the count only falls, so
  // exactly one party sees it reach zero and releases the number.
  while (!(s & kClosed)) {
    if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return Use(this);
    }
  }
  return Use();
}

void SharedFd::leave() {
  if (state_.fetch_sub(1, std::memory_order_acq_rel) == (kClosed | 1)) release();
}

bool SharedFd::close() {
  uint64_t old = state_.fetch_or(kClosed, std::memory_order_acq_rel);
  if (old & kClosed) return false;
  if (old == 0) release();
  return true;
}

void SharedFd::release() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorlen
