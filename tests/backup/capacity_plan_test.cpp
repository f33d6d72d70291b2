/*
 * Pins the arithmetic that decides whether a backup fits on its target. plan turns an estimate and
 * a workspace size per source into an order, a sum and a peak with an 8 GiB reserve; require_space
 * compares that peak with the free space and words the refusal. The last test repeats the
 * comparison on a mounted volume.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "backup/capacity.h"
#include "backup/volumes.h"
#include "support/mount_namespace.h"

namespace tessary::capacity {
namespace {

constexpr std::uint64_t kMax = UINT64_MAX;
constexpr std::uint64_t G = kGiB;

TEST(CapacityPlan, Arithmetic) {
  struct Case {
    const char* name;
    std::vector<SourceSpace> sources;
    std::vector<std::size_t> order;
    std::uint64_t required;
    std::uint64_t estimated;
  };
  // The peak is the highest running sum of estimates plus the current source's workspace, with the
  // reserve on top. Sorted to 30, 10 and 0 GiB with 5 GiB of workspace each, that is 30 + 10 + 5 +
  // 8 = 53 GiB, or 56,908,316,672 bytes.
  const Case cases[] = {
      {"no sources", {}, {}, 8 * G, 0},
      {"one empty source", {{estimate_new_bytes(0, 0), kWorkspaceBytes}}, {0}, 13'958'643'712, 0},
      {"largest first, reused last",
       {{10 * G, 5 * G}, {30 * G, 5 * G}, {0, 5 * G}},
       {1, 0, 2},
       56'908'316'672,
       40 * G},
      {"ties keep the input order", {{7, 1}, {9, 1}, {7, 1}, {9, 1}}, {1, 3, 0, 2}, 32 + 1 + 8 * G, 32},
      {"a large workspace late raises the peak", {{100, 0}, {50, 1000}}, {0, 1}, 1150 + 8 * G, 150},
      {"estimates saturate", {{kMax - 1, 5 * G}, {kMax - 1, 5 * G}}, {0, 1}, kMax, kMax},
      {"workspace saturates", {{1, kMax}}, {0}, kMax, 1},
  };
  for (const auto& c : cases) {
    CapacityPlan p = plan(c.sources);
    EXPECT_EQ(p.order, c.order) << c.name;
    EXPECT_EQ(p.required_bytes, c.required) << c.name;
    EXPECT_EQ(p.estimated_new_bytes, c.estimated) << c.name;
  }
}

TEST(CapacityPlan, SourceEstimate) {
  struct Case {
    std::uint64_t bytes, entries, estimate;
  };
  // The estimates fit bytes plus 4096 per entry, plus a tenth, rounded down: (100 + 4096) * 1.1 =
  // 4615.6 gives 4615. The last two rows overflow and must stop at the maximum, since a wrapped
  // sum would look small enough to fit.
  const Case cases[] = {
      {0, 0, 0}, {100, 1, 4615}, {1'000'000, 1000, 5'605'600}, {kMax - 10, 1, kMax}, {0, kMax / 1024, kMax},
  };
  for (const auto& c : cases)
    EXPECT_EQ(estimate_new_bytes(c.bytes, c.entries), c.estimate) << c.bytes << " " << c.entries;

  std::vector<ManifestEntry> entries(3);
  entries[0].s = 10;
  entries[2].s = kMax;
  EXPECT_EQ(total_size(entries), kMax);
  entries[2].s = 90;
  EXPECT_EQ(estimate_new_bytes(entries), estimate_new_bytes(100, 3));
}

TEST(CapacityPlan, GibToBytes) {
  EXPECT_EQ(gib_to_bytes(0.0), 0u);
  EXPECT_EQ(gib_to_bytes(-1.0), 0u);
  // Casting NaN or an out-of-range double to an unsigned integer is undefined in C++, so such
  // inputs need a fixed result.
  EXPECT_EQ(gib_to_bytes(std::nan("")), 0u);
  EXPECT_EQ(gib_to_bytes(1.5), 3 * G / 2);
  EXPECT_EQ(gib_to_bytes(1e30), kMax);
  EXPECT_EQ(gib_to_bytes(std::numeric_limits<double>::infinity()), kMax);
}

TEST(CapacityPlan, RequireSpaceText) {
  CapacityPlan p = plan(std::vector<SourceSpace>{{2 * G, kWorkspaceBytes}});
  EXPECT_TRUE(require_space(15.0, p, G).has_value());
  // The peak is 2 + 5 + 8 = 15 GiB, and exactly 15 passed above. The changed amount in the text is
  // the third argument, 1 GiB, not the plan's estimate of 2 GiB.
  EXPECT_EQ(require_space(10.5, p, G).error(),
            "Nicht genug Speicherplatz auf dem Ziel: 10.50 GiB frei, Spitzenbedarf ~15.00 GiB (neu/geändert "
            "1.00 GiB, "
            "einschließlich Teilprüfung und Reserve).");
}

class CapacityOnVolume : public testing::MountNamespaceTest {};

// A fixed-size volume: a plan one byte above its free space is refused, one that fits exactly passes.
TEST_F(CapacityOnVolume, OneByteShortIsRefused) {
  const auto point = mount_volume("Fixed", testing::VolumeFs::Ext4, 32ull << 30);
  ASSERT_FALSE(point.empty());
  const double free_gib = get_free_space_gb(point);
  // A double in GiB still resolves single bytes at this volume size, so a margin of one byte is
  // not rounded away.
  const std::uint64_t free_bytes = gib_to_bytes(free_gib);
  ASSERT_GT(free_bytes, kReserveBytes + kWorkspaceBytes);
  const std::uint64_t fits = free_bytes - kReserveBytes - kWorkspaceBytes;

  CapacityPlan exact = plan(std::vector<SourceSpace>{{fits, kWorkspaceBytes}});
  ASSERT_EQ(exact.required_bytes, free_bytes);
  EXPECT_TRUE(require_space(free_gib, exact, fits).has_value());

  CapacityPlan over = plan(std::vector<SourceSpace>{{fits + 1, kWorkspaceBytes}});
  auto refused = require_space(free_gib, over, fits + 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Nicht genug Speicherplatz auf dem Ziel: ")) << refused.error();
}

}  // namespace
}  // namespace tessary::capacity
