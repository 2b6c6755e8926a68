/*
 * Supplies the real clocks behind the Clock interface and the test clock that shifts them: each
 * SteppedClock reading takes a fresh system reading and adds that clock's atomic offset.
 */
#include "util/clock.h"

#include <chrono>

namespace quorlen {
namespace {

class SystemClock : public Clock {
 public:
  int64_t wallNanos() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  int64_t monoNanos() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

Clock& systemClock() {
  // A function-local static is built once, on the first call, with initialisation the language
  // makes thread-safe; every caller then shares this one instance.
  static SystemClock c;
  return c;
}

int64_t SteppedClock::wallNanos() const { return systemClock().wallNanos() + wallOffset_.load(); }
int64_t SteppedClock::monoNanos() const { return systemClock().monoNanos() + monoOffset_.load(); }

}  // namespace quorlen
