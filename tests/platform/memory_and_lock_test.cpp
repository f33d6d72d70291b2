#include <gtest/gtest.h>

#include "platform/memory.h"
#include "platform/screen_lock.h"

namespace tessary::platform {
namespace {

TEST(MemInfo, ParsesTheFieldsInBytes) {
  auto s = parse_meminfo("MemTotal:       16384000 kB\nMemFree:         1024 kB\nMemAvailable: 9 kB\n"
                         "Inactive(anon):   5 kB\nInactive(file):   2048 kB\nSReclaimable:     512 kB\n");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->physical, 16384000ull * 1024);
  EXPECT_EQ(s->free, 1024ull * 1024);
  EXPECT_EQ(s->inactive, 2048ull * 1024);
  EXPECT_EQ(s->purgeable, 512ull * 1024);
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

}  // namespace
}  // namespace tessary::platform
