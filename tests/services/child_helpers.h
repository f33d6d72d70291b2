// Helpers of the runner and throttle tests: shell children, their process state, waiting for files.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/fd.h"
#include "services/cancel.h"
#include "services/process.h"

namespace tessary::testing {

// Clears both cancellation flags when the test ends.
struct FlagsCleared {
  ~FlagsCleared() {
    BACKUP_CANCELLED = false;
    VERIFY_CANCELLED = false;
  }
};

inline Command sh(const std::string& script) {
  return Command("/bin/sh", {"-c", script});
}

// The state letter of /proc/<pid>/stat ('S', 'T', 'Z', ...), none when the process is gone.
inline std::optional<char> proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

// Gone or a zombie (its group was killed; the reaper may not have collected it yet). Waits for the end
// itself, however long a loaded machine takes to deliver it; a process that never ends fails the test
// through its time-out.
inline bool process_ends(pid_t pid) {
  platform::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return errno == ESRCH;
  pollfd p{fd.get(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0)
    if (errno != EINTR) return false;
  return true;
}

// The number written into path by a child, once it is there.
inline pid_t read_pid_file(const std::string& path) {
  for (;;) {
    std::ifstream in(path);
    long v = 0;
    if (in >> v && v > 0) return static_cast<pid_t>(v);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits until the process is in the given state; false once it is gone without having been seen in it.
inline bool wait_for_state(pid_t pid, char state) {
  for (;;) {
    auto s = proc_state(pid);
    if (s == state) return true;
    if (!s || *s == 'Z' || *s == 'X') return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace tessary::testing
