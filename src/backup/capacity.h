// The capacity plan of a backup: in which order the sources are archived (largest expected archive
// first) and the peak free space the run needs. Pure saturating arithmetic; never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "store/manifest_entry.h"

namespace tessary::capacity {

inline constexpr std::uint64_t kGiB = 1ull << 30;
inline constexpr std::uint64_t kWorkspaceBytes = 5 * kGiB;
inline constexpr std::uint64_t kReserveBytes = 8 * kGiB;

struct SourceSpace {
  std::uint64_t estimated_new_bytes = 0;  // 0 for an archive taken over or resumed
  std::uint64_t workspace_bytes = 0;
};

struct CapacityPlan {
  std::vector<std::size_t> order;  // indices into the input, largest estimate first, stable
  std::uint64_t required_bytes = 0;
  std::uint64_t estimated_new_bytes = 0;
};

// The expected archive size of a scan: s = bytes + 4096 × entries, then s + s / 10.
[[nodiscard]] std::uint64_t estimate_new_bytes(std::uint64_t bytes, std::uint64_t entries);

// The sum of the entries' sizes (saturating).
[[nodiscard]] std::uint64_t total_size(std::span<const ManifestEntry> entries);

// estimate_new_bytes of a scan's entries.
[[nodiscard]] std::uint64_t estimate_new_bytes(std::span<const ManifestEntry> entries);

[[nodiscard]] CapacityPlan plan(std::span<const SourceSpace> sources);

// gib × 2^30 truncated to whole bytes; 0 for a negative or undefined product, the largest value when too
// large.
[[nodiscard]] std::uint64_t gib_to_bytes(double gib);

// Ok when free_gib (as whole bytes) covers the plan; else "Nicht genug Speicherplatz auf dem Ziel: …" with
// the free, required and new figures in GiB.
[[nodiscard]] Status require_space(double free_gib, const CapacityPlan& plan, std::uint64_t new_bytes);

}  // namespace tessary::capacity
