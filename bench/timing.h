// Wall time and peak memory figures for the benchmark programs.
#pragma once

#include <sys/resource.h>

#include <chrono>

namespace tessary::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Largest resident set of RUSAGE_SELF or RUSAGE_CHILDREN, in MiB (ru_maxrss is in KiB).
inline double max_rss_mib(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace tessary::bench
