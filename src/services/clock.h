// The monotonic clock the services read, and the waits that are measured on it. Production code asks
// clock::now() and clock::wait_until(); tests install another Clock with a ScopedClock so that rules of
// seconds and minutes run without sleeping. Any thread may read the clock.
#pragma once

#include <chrono>
#include <stop_token>

namespace tessary::clock {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual Instant now() = 0;
  // Blocks until the clock reaches deadline or stop is requested; true when stop was requested.
  virtual bool wait_until(Instant deadline, std::stop_token stop) = 0;
};

// The steady clock of the system.
[[nodiscard]] Clock& system();

// The clock in use: the system clock unless a ScopedClock is installed.
[[nodiscard]] Clock& current();

[[nodiscard]] inline Instant now() {
  return current().now();
}
inline bool wait_until(Instant deadline, std::stop_token stop) {
  return current().wait_until(deadline, std::move(stop));
}

// Installs a clock for its lifetime and puts the previous one back when it ends. The clock must outlive
// every thread that may still read it.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace tessary::clock
