// The progress reporting of one operation thread: a work-progress Session on the window plus the scan
// reporter that turns the tree scanner's counts into the activity detail and remembers the runtime
// sockets it skipped. Both live in slots of the thread that attached them; other threads see nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/path.h"
#include "services/window.h"
#include "services/work_progress.h"

namespace tessary::backup {

struct ScanActivity {
  std::string path;                     // of the entry just read
  std::chrono::nanoseconds elapsed{0};  // since the scan began
  uint64_t entries = 0;
  uint64_t bytes = 0;  // read so far
  bool force = false;
  bool socket = false;  // the entry is a socket that was skipped
};

// Owns the reporting of one operation; ending it empties the scan slot and then ends the Session.
class BackupProgress {
 public:
  [[nodiscard]] static BackupProgress attach(WindowHandle window);

  BackupProgress(BackupProgress&& other) noexcept : session_(std::exchange(other.session_, std::nullopt)) {}
  BackupProgress& operator=(BackupProgress&&) = delete;
  BackupProgress(const BackupProgress&) = delete;
  ~BackupProgress();

 private:
  explicit BackupProgress(work_progress::Session session);
  std::optional<work_progress::Session> session_;
};

// Turns a scan update into the activity detail (at most every 500 ms unless forced, logged at most every
// 10 s unless forced), or logs a skipped socket once per path.
void report_activity(const ScanActivity& update);

// Full paths of skipped sockets, ordered component by component, each path once.
using SocketSet = std::set<std::string, paths::ComponentLess>;

// The sockets skipped so far on this thread's reporter, in order; empty without one.
[[nodiscard]] SocketSet skipped_sockets();

// The window of this thread's scan reporter; none on a thread without one.
[[nodiscard]] std::optional<WindowHandle> progress_window();

}  // namespace tessary::backup
