/*
 * Turns per-source estimates into an archive order and a peak space figure, then compares that
 * peak with the free space. The byte sums saturate, so an overflow ends at the largest value
 * instead of wrapping to a small need.
 */
#include "backup/capacity.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/saturating.h"

namespace tessary::capacity {

std::uint64_t estimate_new_bytes(std::uint64_t bytes, std::uint64_t entries) {
  // 10 entries with 1000 bytes in total: s = 1000 + 40960 = 41960, and a tenth more gives 46156.
  const std::uint64_t s = saturating_add(bytes, saturating_mul(4096, entries));
  return saturating_add(s, s / 10);
}

std::uint64_t total_size(std::span<const ManifestEntry> entries) {
  std::uint64_t bytes = 0;
  for (const auto& e : entries) bytes = saturating_add(bytes, e.s);
  return bytes;
}

std::uint64_t estimate_new_bytes(std::span<const ManifestEntry> entries) {
  return estimate_new_bytes(total_size(entries), entries.size());
}

CapacityPlan plan(std::span<const SourceSpace> sources) {
  CapacityPlan out;
  out.order.resize(sources.size());
  std::iota(out.order.begin(), out.order.end(), std::size_t{0});
  std::stable_sort(out.order.begin(), out.order.end(), [&](std::size_t a, std::size_t b) {
    return sources[a].estimated_new_bytes > sources[b].estimated_new_bytes;
  });
  std::uint64_t total = 0;
  std::uint64_t peak = 0;
  for (std::size_t i : out.order) {
    total = saturating_add(total, sources[i].estimated_new_bytes);
    // Finished archives stay on the target while the current one needs its workspace. Estimates of
    // 10 and 2 GiB with 5 GiB workspace each peak at 15 and 17 GiB, so 25 GiB are required with
    // the reserve.
    peak = std::max(peak, saturating_add(total, sources[i].workspace_bytes));
  }
  out.required_bytes = saturating_add(peak, kReserveBytes);
  out.estimated_new_bytes = total;
  return out;
}

std::uint64_t gib_to_bytes(double gib) {
  const double bytes = gib * static_cast<double>(kGiB);
  // Negated so that NaN, for which the comparison is false, also ends here.
  if (!(bytes > 0)) return 0;
  // 2^64 as a double; from this value on the cast below would be undefined.
  if (bytes >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(bytes);
}

Status require_space(double free_gib, const CapacityPlan& plan, std::uint64_t new_bytes) {
  if (gib_to_bytes(free_gib) >= plan.required_bytes) return {};
  const double gib = static_cast<double>(kGiB);
  return fail_text(fmt::format(
      "Nicht genug Speicherplatz auf dem Ziel: {:.2f} GiB frei, Spitzenbedarf ~{:.2f} GiB (neu/geändert "
      "{:.2f} GiB, "
      "einschließlich Teilprüfung und Reserve).",
      free_gib, static_cast<double>(plan.required_bytes) / gib, static_cast<double>(new_bytes) / gib));
}

}  // namespace tessary::capacity
