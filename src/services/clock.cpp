/*
 * Keeps one atomic pointer to the installed clock, where null makes current() fall back to the
 * steady system clock.
 */
#include "services/clock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tessary::clock {

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }

  bool wait_until(Instant deadline, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies this local condition variable and the predicate stays false, so only the
    // deadline or a stop request ends the wait.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return stop.stop_requested();
  }
};

std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& system() {
  static SystemClock clock;
  return clock;
}

Clock& current() {
  Clock* c = installed.load();
  return c ? *c : system();
}

ScopedClock::ScopedClock(Clock& clock) : previous_(installed.exchange(&clock)) {}

ScopedClock::~ScopedClock() {
  installed.store(previous_);
}

}  // namespace tessary::clock
