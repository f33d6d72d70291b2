// Helpers of the runner and throttle tests: shell children, their process state, waiting for files.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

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

// Gone or a zombie (its group was killed; the reaper may not have collected it yet), within 2 s.
inline bool process_ends(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    auto s = proc_state(pid);
    if (!s || *s == 'Z' || *s == 'X') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The number written into path by a child, waiting up to 5 s for it to appear.
inline pid_t read_pid_file(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    long v = 0;
    if (in >> v && v > 0) return static_cast<pid_t>(v);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

inline bool wait_for_state(pid_t pid, char state, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (proc_state(pid) == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace tessary::testing
