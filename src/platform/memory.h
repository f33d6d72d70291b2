// Memory statistics from /proc/meminfo, in the terms the in-memory codec asks for: physical memory, and the
// free, inactive (reclaimable page cache) and purgeable (reclaimable kernel caches) amounts, in bytes.
// Tests replace the source text through ScopedMemInfo. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// Asks the kernel to back the pages of [data, data + size) with huge pages where it can. Large buffers
// that are filled once (part payloads, codec output) then cost a few page faults instead of one per 4 KiB,
// which on virtual machines is most of the time spent filling them. Only advice: nothing fails.
void prefer_huge_pages(const void* data, std::size_t size);

// Replaces the meminfo text while it lives, then puts the previous override back.
class ScopedMemInfo {
 public:
  explicit ScopedMemInfo(std::string meminfo_text);
  ~ScopedMemInfo();
  ScopedMemInfo(const ScopedMemInfo&) = delete;
  ScopedMemInfo& operator=(const ScopedMemInfo&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace tessary::platform
