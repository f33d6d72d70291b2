// Work-progress reporting: the one line that says what an operation's thread is doing now, sent to a
// sink on every change and once a second by a heartbeat thread. Code anywhere on that thread reports
// without a handle (Phase::enter, detail, report_result); on a thread without a reporter every call does
// nothing. Threads: one heartbeat thread per Session, sharing the Reporter with the operation thread; the
// sink is called under the activity lock, so lines arrive in the order of the changes. Nothing on disk.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "services/clock.h"
#include "services/window.h"

namespace tessary::work_progress {

// Called with a line and whether it is also a log line; on the operation and the heartbeat thread.
using Sink = std::function<void(const std::string& line, bool log)>;

// The clock of progress lines, their heartbeat and the scan reports: clock::current() unless a
// ScopedClock is installed. Any thread may read it.
[[nodiscard]] clock::Clock& progress_clock();

// Installs the clock progress reads for its lifetime and puts the previous one back when it ends, while the
// rest of the code keeps clock::current(). The clock must outlive every session that may still read it.
class ScopedClock {
 public:
  explicit ScopedClock(clock::Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  clock::Clock* previous_;
};

struct Activity {
  std::string text;
  std::string detail;
  clock::Instant started;
  clock::Instant last_change;

  // "{text} · {m}:{ss} min[ · {detail}][ · warte auf Abschluss dieses Arbeitsschritts]" at now.
  [[nodiscard]] std::string message(clock::Instant now) const;
  [[nodiscard]] std::string message() const { return message(progress_clock().now()); }
};

struct Reporter;

// Owns the reporter of the thread that created it and its heartbeat; ending it stops and joins the
// heartbeat and empties that thread's slot. End it on the thread that created it.
class Session {
 public:
  // Installs a reporter on the calling thread (activity "Backup wird vorbereitet") and starts the
  // heartbeat. A second session on the same thread is a programming error and aborts the process.
  [[nodiscard]] static Session with_sink(Sink sink);
  // with_sink with the window sink: "backup-activity" for every line, "backup-log" too for log lines.
  [[nodiscard]] static Session attach(WindowHandle window);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  ~Session();

 private:
  struct State;
  explicit Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A step of the current operation; ending it puts the previous activity back as it was, silently.
class Phase {
 public:
  [[nodiscard]] static Phase enter(std::string text);

  Phase(Phase&&) noexcept;
  Phase& operator=(Phase&&) = delete;
  Phase(const Phase&) = delete;
  ~Phase();

 private:
  Phase() = default;
  std::weak_ptr<Reporter> reporter_;
  std::optional<Activity> previous_;
};

// Sets the current step's detail and reports the new line (as a log line when log is set).
void detail(std::string text, bool log);

// Records error as the reporter's failure and reports "Arbeitsschritt fehlgeschlagen – {step}: {error}"
// as a log line, unless a failure is already recorded.
void report_failure(std::string_view error);

// Whether the calling thread's reporter has recorded a failure.
[[nodiscard]] bool has_failure();

// Passes r through unchanged, reporting its error on the way.
template <typename T>
[[nodiscard]] std::expected<T, std::string> report_result(std::expected<T, std::string> r) {
  if (!r) report_failure(r.error());
  return r;
}

}  // namespace tessary::work_progress
