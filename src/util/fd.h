#pragma once
// Owning file descriptor and the wake-up used to interrupt blocking waits.
#include <atomic>
#include <cstdint>
#include <utility>

#include "util/error.h"

namespace quorlen {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An eventfd that, once signalled, stays readable: every wait that includes it
// returns at once from then on. Used to make Close wake blocked readers.
class Waker {
 public:
  Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void wake();
  bool woken() const { return woken_.load(std::memory_order_acquire); }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::atomic<bool> woken_{false};
};

enum class WaitResult { Ready, Woken, Timeout, Failed };

// Waits until fd has `events` (POLLIN/POLLOUT), the waker fires, or timeoutMs
// passes (-1: no limit). Interrupted waits are resumed with the remaining time.
WaitResult waitFd(int fd, short events, const Waker& waker, int64_t timeoutMs);

// Sets O_NONBLOCK; returns the error of fcntl, if any.
Error setNonBlocking(int fd);

}  // namespace quorlen
