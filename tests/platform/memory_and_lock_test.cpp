/*
 * Checks the parsing of memory figures and the scoped overrides that stand in for system state:
 * memory, screen lock, mount table, free space and temporary folder. An override holds from its
 * construction to the end of its scope, and queries made in between see its value.
 */
#include <gtest/gtest.h>

#include "platform/memory.h"
#include "platform/mounts.h"
#include "platform/screen_lock.h"
#include "platform/temp_dir.h"

namespace tessary::platform {
namespace {

TEST(MemInfo, ParsesTheFieldsInBytes) {
  // MemAvailable and Inactive(anon) are decoys: neither may end up in free or inactive. Figures in
  // kB are multiplied by 1024.
  auto s = parse_meminfo(
      "MemTotal:       16384000 kB\nMemFree:         1024 kB\nMemAvailable: 9 kB\n"
      "Inactive(anon):   5 kB\nInactive(file):   2048 kB\nSReclaimable:     512 kB\n");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->physical, 16384000ull * 1024);
  EXPECT_EQ(s->free, 1024ull * 1024);
  EXPECT_EQ(s->inactive, 2048ull * 1024);
  EXPECT_EQ(s->purgeable, 512ull * 1024);
  // Without MemTotal there is no result at all.
  EXPECT_FALSE(parse_meminfo("MemFree: 1 kB\n").has_value());
}

TEST(MemInfo, LiveAndReplaced) {
  auto live = memory_stats();
  ASSERT_TRUE(live.has_value()) << live.error();
  EXPECT_GT(live->physical, live->free);
  ScopedMemInfo fake("MemTotal: 8 kB\nMemFree: 4 kB\n");
  EXPECT_EQ(memory_stats().value().physical, 8192u);
}

TEST(ScreenLock, OverrideDecidesTheState) {
  // Declared outside the block because the override captures it by reference. The callback is
  // asked on every query, so changing the variable changes the answer.
  std::optional<bool> state = true;
  {
    ScopedScreenLock lock([&] { return state; });
    EXPECT_EQ(screen_locked(), std::optional<bool>(true));
    state = false;
    EXPECT_EQ(screen_locked(), std::optional<bool>(false));
    state.reset();
    EXPECT_EQ(screen_locked(), std::nullopt);
  }
  // Without a session (as here and in CI) the real state is unavailable or a plain answer, never a hang.
  (void)screen_locked();
}

// An inner override ends by putting the outer one back, not by clearing the slot.
TEST(Overrides, NestedScopesRestoreTheOuterOne) {
  {
    ScopedMemInfo outer("MemTotal: 8 kB\nMemFree: 4 kB\n");
    { ScopedMemInfo inner("MemTotal: 16 kB\nMemFree: 4 kB\n"); }
    // A leftover inner override would give 16384 here, and a cleared slot the machine's real
    // figure.
    EXPECT_EQ(memory_stats().value().physical, 8192u);
  }
  {
    ScopedScreenLock outer([] { return std::optional<bool>(true); });
    {
      ScopedScreenLock inner([] { return std::optional<bool>(false); });
    }
    EXPECT_EQ(screen_locked(), std::optional<bool>(true));
  }
  {
    // The fake lines carry the real mount id of "/", fetched before any override is in place, so
    // that the lookup of "/" can match them.
    const auto id = std::to_string(mount_id_of("/").value());
    ScopedMountTable outer(id + " 1 9:9 / / rw - outerfs outer rw\n");
    { ScopedMountTable inner(id + " 1 9:9 / / rw - innerfs inner rw\n"); }
    EXPECT_EQ(mount_of("/").value().fs_type, "outerfs");
  }
  {
    ScopedSpaceInfo outer([](const std::string&) -> IoResult<SpaceInfo> { return SpaceInfo{1, 512}; });
    {
      ScopedSpaceInfo inner([](const std::string&) -> IoResult<SpaceInfo> { return SpaceInfo{2, 512}; });
    }
    EXPECT_EQ(space_info("/").value().available_blocks, 1u);
  }
  {
    ScopedTempDir outer("/outer/");
    { ScopedTempDir inner("/inner"); }
    // The slash at the end of "/outer/" is dropped on the way.
    EXPECT_EQ(temp_dir(), "/outer");
  }
}

}  // namespace
}  // namespace tessary::platform
