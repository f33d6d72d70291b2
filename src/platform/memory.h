// Memory statistics from /proc/meminfo, in the terms the in-memory codec asks for: physical memory, and the
// free, inactive (reclaimable page cache) and purgeable (reclaimable kernel caches) amounts, in bytes.
// Tests replace the source text through ScopedMemInfo. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessary::platform {

struct MemoryStats {
  std::uint64_t physical = 0;
  std::uint64_t free = 0;
  std::uint64_t inactive = 0;
  std::uint64_t purgeable = 0;
};

// Parses a meminfo text; MemTotal and MemFree must be present.
[[nodiscard]] Result<MemoryStats> parse_meminfo(std::string_view text);

[[nodiscard]] Result<MemoryStats> memory_stats();

// Replaces the meminfo text while it lives.
class ScopedMemInfo {
 public:
  explicit ScopedMemInfo(std::string meminfo_text);
  ~ScopedMemInfo();
  ScopedMemInfo(const ScopedMemInfo&) = delete;
  ScopedMemInfo& operator=(const ScopedMemInfo&) = delete;
};

}  // namespace tessary::platform
