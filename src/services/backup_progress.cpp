/*
 * Keeps a scan reporter in a thread-local slot and turns scan updates into progress text. attach()
 * fills the slot and starts the Session, report_activity() works on the slot, and the destructor
 * empties it. Without a reporter, updates are dropped and the getters return empty values, so
 * callers need not check first.
 */
#include "services/backup_progress.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/path.h"
#include "common/text.h"
#include "services/clock.h"

namespace tessary::backup {

namespace {

struct ProgressReporter {
  WindowHandle window;
  clock::Instant last_activity;
  clock::Instant last_log;
  SocketSet skipped_sockets;
};

thread_local std::optional<ProgressReporter> PROGRESS;

}  // namespace

BackupProgress::BackupProgress(work_progress::Session session) : session_(std::move(session)) {}

BackupProgress BackupProgress::attach(WindowHandle window) {
  clock::Instant now = work_progress::progress_clock().now();
  // Both times start at now, so an unforced update in the first 500 ms is dropped. The window is
  // copied here because the Session takes it by move next.
  PROGRESS = ProgressReporter{window, now, now, {}};
  return BackupProgress(work_progress::Session::attach(std::move(window)));
}

BackupProgress::~BackupProgress() {
  // A moved-from object has no session and must leave the slot alone, as the new owner still
  // reports through it.
  if (!session_) return;
  PROGRESS.reset();
  session_.reset();
}

void report_activity(const ScanActivity& update) {
  if (!PROGRESS) return;
  ProgressReporter& p = *PROGRESS;
  if (update.socket) {
    // The path is remembered even without a window, and an exception from emit is swallowed so
    // that the scan goes on.
    if (p.skipped_sockets.insert(update.path).second && p.window) {
      try {
        p.window->emit("backup-log", Json(fmt::format("Laufzeit-Socket übersprungen (keine Dateidaten): {}",
                                                      text::lossy_utf8(update.path))));
      } catch (...) {
      }
    }
    return;
  }
  clock::Instant now = work_progress::progress_clock().now();
  if (!update.force && now - p.last_activity < std::chrono::milliseconds(500)) return;
  double mib = static_cast<double>(update.bytes) / 1048576.0;
  double seconds = std::chrono::duration<double>(update.elapsed).count();
  // The floor avoids a division by zero at the start. For 3145728 bytes in 2 s the line shows 3.0
  // MiB and 1.5 MiB/s.
  double rate = mib / std::max(seconds, 0.001);
  std::string name = text::lossy_utf8(paths::file_name(update.path).value_or(""));
  std::string line =
      fmt::format("{} Einträge · {:.1f} MiB gelesen · {:.1f} MiB/s · {}", update.entries, mib, rate, name);
  p.last_activity = now;
  // The cast drops fractions, so 9.9 s counts as 9 and is not logged yet.
  bool log = update.force || std::chrono::duration_cast<std::chrono::seconds>(now - p.last_log).count() >= 10;
  work_progress::detail(std::move(line), log);
  if (log) p.last_log = now;
}

SocketSet skipped_sockets() {
  return PROGRESS ? PROGRESS->skipped_sockets : SocketSet{};
}

std::optional<WindowHandle> progress_window() {
  if (!PROGRESS) return std::nullopt;
  return PROGRESS->window;
}

}  // namespace tessary::backup
