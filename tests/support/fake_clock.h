// A monotonic clock that moves only when the test says so. Waits measured on it (the progress heartbeat)
// wake when advance() passes their deadline.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

#include "services/clock.h"
#include "services/work_progress.h"

namespace tessary::testing {

class FakeClock final : public clock::Clock {
 public:
  // Installs itself as the current clock until it ends.
  FakeClock();
  clock::Instant now() override;
  bool wait_until(clock::Instant deadline, std::stop_token stop) override;

  void advance(clock::Duration d);
  // Blocks until n waits are pending on this clock (a background thread has reached its wait).
  void await_waiters(int n);
  // Blocks until now() has been read n times since the last advance(), so a polling thread has seen the
  // new time. False when stop is requested, or after 30 s of real time (the thread stopped reading).
  bool await_reads(int n, std::stop_token stop = {});
  // Until done is requested: whenever every pending wait lies in the future, moves the clock to the
  // earliest deadline, so waits on it run in order without real time passing.
  void run_waits(std::stop_token done);

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  clock::Instant now_;
  int waiters_ = 0;
  std::multiset<clock::Instant> deadlines_;
  int reads_ = 0;
  clock::ScopedClock installed_;
};

// Holds the progress clock still for its lifetime: no heartbeat line and "0:00 min" in every progress
// line, however slow the machine, while waits and time limits elsewhere keep the real clock.
class StillProgressClock final : public clock::Clock {
 public:
  StillProgressClock();
  clock::Instant now() override { return now_; }
  bool wait_until(clock::Instant deadline, std::stop_token stop) override;

 private:
  const clock::Instant now_;
  work_progress::ScopedClock installed_;
};

}  // namespace tessary::testing
