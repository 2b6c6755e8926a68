#pragma once
// The clocks the tunnel reads: wall time for the last sign of life (shared
// between threads, and meant to follow clock steps) and monotonic time for
// limits inside one thread. Injected so tests can step them.
#include <atomic>
#include <cstdint>

namespace quorlen {

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since 1970-01-01 UTC.
  virtual int64_t wallNanos() const = 0;
  // Nanoseconds on a clock that never steps.
  virtual int64_t monoNanos() const = 0;
};

Clock& systemClock();

// The system's clocks shifted by offsets that a test may step at any time.
class SteppedClock : public Clock {
 public:
  int64_t wallNanos() const override;
  int64_t monoNanos() const override;
  void stepWall(int64_t ns) { wallOffset_.fetch_add(ns); }
  void stepMono(int64_t ns) { monoOffset_.fetch_add(ns); }

 private:
  std::atomic<int64_t> wallOffset_{0};
  std::atomic<int64_t> monoOffset_{0};
};

}  // namespace quorlen
