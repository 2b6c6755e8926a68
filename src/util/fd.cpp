/*
 * Implements the owning descriptor, the eventfd waker and the poll loop that lets a blocked wait
 * end early. wake sets a flag and then writes to the eventfd. waitFd checks the flag before each
 * poll and polls the waker's fd beside the target, so a wake made before the wait or during it
 * ends the wait.
 */
#include "util/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace quorlen {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Waker::wake() {
  woken_.store(true, std::memory_order_release);
  uint64_t one = 1;
  // The counter never needs reading: a non-zero eventfd stays readable.
  [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
}

WaitResult waitFd(int fd, short events, const Waker& waker, int64_t timeoutMs) {
  using clock = std::chrono::steady_clock;
  // A negative timeout still gives a deadline, but it is never read: wait stays -1 below.
  const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (waker.woken()) return WaitResult::Woken;
    pollfd p[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      // The remaining time is recomputed on every pass. With a 500 ms limit and an EINTR after 200
      // ms, the next poll waits about 300 ms.
      wait = left < 0 ? 0 : static_cast<int>(left);
    }
    int n = ::poll(p, 2, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitResult::Failed;
    }
    if (n == 0) return WaitResult::Timeout;
    // The waker is checked before the target, so when both are ready in the same poll the result
    // is Woken.
    if (p[1].revents) return WaitResult::Woken;
    if (p[0].revents) return WaitResult::Ready;
  }
}

Error setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return errnoError(errno);
  return {};
}

}  // namespace quorlen
