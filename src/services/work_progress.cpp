/*
 * Turns the current step of a long operation into status lines for a sink. A Session puts a
 * Reporter into a thread-local slot and starts a heartbeat thread that repeats the line each
 * second; Phase swaps the activity and puts the old one back, and detail and report_failure add to
 * it. These calls do nothing on a thread without a session. The activity mutex is held during sink
 * calls, so lines come one at a time and a sink must not enter phases or report details itself.
 */
#include "services/work_progress.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tessary::work_progress {

struct Reporter {
  Sink sink;
  std::mutex activity_mutex;
  Activity activity;
  std::mutex failure_mutex;  // taken before activity_mutex, never after
  std::optional<std::string> failure;
};

namespace {

thread_local std::shared_ptr<Reporter> REPORTER;

std::atomic<clock::Clock*> installed{nullptr};

clock::Instant now() {
  return progress_clock().now();
}

constexpr auto kHeartbeat = std::chrono::seconds(1);

void beat(const std::stop_token& stop, const std::shared_ptr<Reporter>& reporter, clock::Instant deadline) {
  for (uint64_t n = 1;; ++n) {
    if (progress_clock().wait_until(deadline, stop)) return;
    clock::Instant now;
    {
      std::lock_guard lock(reporter->activity_mutex);
      // Read under the lock, so a phase that began during the wait for it does not start after
      // this time.
      now = work_progress::now();
      // Every tenth beat, about every 10 s, also goes to the log.
      reporter->sink(reporter->activity.message(now), n % 10 == 0);
    }
    deadline += kHeartbeat;
    // After a stall (a suspended machine), beat once and go on from now instead of catching up.
    if (deadline <= now) deadline = now + kHeartbeat;
  }
}

// A failure inside the heartbeat ends it quietly; the operation goes on without it.
void heartbeat(const std::stop_token& stop, const std::shared_ptr<Reporter>& reporter,
               clock::Instant deadline) {
  try {
    beat(stop, reporter, deadline);
  } catch (...) {
  }
}

void call_sink(Reporter& r, bool log) {
  r.sink(r.activity.message(now()), log);
}

}  // namespace

clock::Clock& progress_clock() {
  clock::Clock* c = installed.load();
  return c ? *c : clock::current();
}

// Scoped clocks must end in reverse order, since each restores the one it found; the clock must
// outlive its scope.
ScopedClock::ScopedClock(clock::Clock& clock) : previous_(installed.exchange(&clock)) {}

ScopedClock::~ScopedClock() {
  installed.store(previous_);
}

std::string Activity::message(clock::Instant now) const {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // 125 s give 2:05. A start later than now counts as 0 instead of a negative time.
  int64_t s = std::max<int64_t>(0, duration_cast<seconds>(now - started).count());
  std::string line = fmt::format("{} · {}:{:02} min", text, s / 60, s % 60);
  if (!detail.empty()) line += " · " + detail;
  if (duration_cast<seconds>(now - last_change).count() >= 5)
    line += " · warte auf Abschluss dieses Arbeitsschritts";
  return line;
}

struct Session::State {
  std::shared_ptr<Reporter> reporter;
  std::jthread heartbeat;
};

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
Session::Session(Session&&) noexcept = default;

Session Session::with_sink(Sink sink) {
  if (REPORTER) {
    std::fputs("internal error: Nested progress sessions\n", stderr);
    std::abort();
  }
  auto reporter = std::make_shared<Reporter>();
  reporter->sink = std::move(sink);
  clock::Instant now = work_progress::now();
  reporter->activity = Activity{"Backup wird vorbereitet", "", now, now};
  REPORTER = reporter;
  auto state = std::make_unique<State>();
  state->reporter = reporter;
  state->heartbeat = std::jthread(heartbeat, reporter, now + kHeartbeat);
  return Session(std::move(state));
}

Session Session::attach(WindowHandle window) {
  return with_sink([window = std::move(window)](const std::string& line, bool log) {
    if (!window) return;
    try {
      window->emit("backup-activity", Json(line));
      if (log) window->emit("backup-log", Json(line));
    } catch (...) {
      // The window's failure to take an event never fails the operation.
    }
  });
}

Session::~Session() {
  if (!state_) return;
  state_->heartbeat.request_stop();
  // Joined before the slot is cleared, so no beat reaches the sink once the session has ended. The
  // session must end on the thread that opened it, or that thread's slot stays set and its next
  // session aborts.
  if (state_->heartbeat.joinable()) state_->heartbeat.join();
  if (REPORTER == state_->reporter) REPORTER.reset();
}

Phase Phase::enter(std::string text) {
  Phase phase;
  if (!REPORTER) return phase;
  phase.reporter_ = REPORTER;
  clock::Instant now = work_progress::now();
  std::lock_guard lock(REPORTER->activity_mutex);
  phase.previous_ = std::exchange(REPORTER->activity, Activity{std::move(text), "", now, now});
  call_sink(*REPORTER, true);
  return phase;
}

Phase::Phase(Phase&& other) noexcept
    : reporter_(std::move(other.reporter_)), previous_(std::exchange(other.previous_, std::nullopt)) {}

Phase::~Phase() {
  if (!previous_) return;
  auto reporter = reporter_.lock();
  if (!reporter || reporter != REPORTER) return;
  std::lock_guard lock(reporter->activity_mutex);
  // The outer activity returns with its old start and last change, so its elapsed time includes
  // the inner phase. No line is sent here; the next beat shows it.
  reporter->activity = std::move(*previous_);
}

void detail(std::string text, bool log) {
  if (!REPORTER) return;
  std::lock_guard lock(REPORTER->activity_mutex);
  REPORTER->activity.detail = std::move(text);
  REPORTER->activity.last_change = now();
  call_sink(*REPORTER, log);
}

void report_failure(std::string_view error) {
  if (!REPORTER) return;
  Reporter& r = *REPORTER;
  std::lock_guard failure_lock(r.failure_mutex);
  // Only the first failure of a session is shown and kept; setting it after the sink call means
  // that a throwing sink leaves it unset.
  if (r.failure) return;
  {
    std::lock_guard activity_lock(r.activity_mutex);
    r.sink(fmt::format("Arbeitsschritt fehlgeschlagen – {}: {}", r.activity.text, error), true);
  }
  r.failure = std::string(error);
}

bool has_failure() {
  if (!REPORTER) return false;
  std::lock_guard lock(REPORTER->failure_mutex);
  return REPORTER->failure.has_value();
}

}  // namespace tessary::work_progress
