/*
 * Time here is a value under one mutex, and one condition variable announces changes to it, to the
 * read count and to the pending deadlines. A waiting thread registers its deadline and sleeps
 * until the test moves the time that far, by advance() or through run_waits(). The still clock
 * shares none of this: its wait returns at once for a deadline already reached and otherwise only
 * on a stop request.
 */
#include "support/fake_clock.h"

namespace tessary::testing {

// Far from the epoch, so that "now minus a little" never underflows.
FakeClock::FakeClock() : now_(clock::Instant{} + std::chrono::hours(1000)), installed_(*this) {}

clock::Instant FakeClock::now() {
  std::lock_guard lock(mutex_);
  ++reads_;
  changed_.notify_all();
  return now_;
}

bool FakeClock::wait_until(clock::Instant deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  ++waiters_;
  auto pending = deadlines_.insert(deadline);
  changed_.notify_all();
  changed_.wait(lock, stop, [&] { return now_ >= deadline; });
  deadlines_.erase(pending);
  --waiters_;
  changed_.notify_all();
  return stop.stop_requested();
}

void FakeClock::advance(clock::Duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  reads_ = 0;
  changed_.notify_all();
}

void FakeClock::await_waiters(int n) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return waiters_ >= n; });
}

bool FakeClock::await_reads(int n, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, stop, std::chrono::seconds(30), [&] { return reads_ >= n; });
}

void FakeClock::run_waits(std::stop_token done) {
  std::unique_lock lock(mutex_);
  // The strict comparison holds the clock while a waiter whose deadline has come still has its
  // entry: with deadlines 5 and 9 it goes to 5, then to 9 only after the first waiter has erased
  // its own.
  while (changed_.wait(lock, done, [&] { return !deadlines_.empty() && *deadlines_.begin() > now_; })) {
    now_ = *deadlines_.begin();
    reads_ = 0;
    changed_.notify_all();
  }
}

StillProgressClock::StillProgressClock()
    : now_(clock::Instant{} + std::chrono::hours(1000)), installed_(*this) {}

bool StillProgressClock::wait_until(clock::Instant deadline, std::stop_token stop) {
  if (deadline <= now_) return stop.stop_requested();
  std::mutex m;
  std::condition_variable_any never;
  std::unique_lock lock(m);
  never.wait(lock, stop, [] { return false; });
  return true;
}

}  // namespace tessary::testing
