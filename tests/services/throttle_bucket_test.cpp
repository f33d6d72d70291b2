// The throttle's token bucket, its waits, activation and which paths it applies to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "services/cancel.h"
#include "services/child_helpers.h"
#include "services/throttle.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using throttle::Bucket;

using testing::FlagsCleared;

throttle::Settings config(bool throttled, uint32_t mb_per_s, bool gentle) {
  return {throttled, mb_per_s, gentle};
}

// A new bucket holds no credit, so 500 at a rate of 1000 per second costs 500 ms at once. After
// 200 ms, 300 ms are left, and 300 ms later the debt is gone. pending() only reads the wait, and
// debit(0) adds nothing to it.
TEST(ThrottleBucket, StartsEmptyAndRefillsAtTheRate) {
  testing::FakeClock clock;
  Bucket bucket(1000, clock.now());
  EXPECT_EQ(bucket.debit(500), 500ms);
  clock.advance(200ms);
  EXPECT_EQ(bucket.pending(), 300ms);
  clock.advance(300ms);
  EXPECT_EQ(bucket.pending(), 0ms);
  EXPECT_EQ(bucket.debit(0), 0ms);
}

// Ten idle seconds would earn 10000, but credit stops at half a second's worth, here 500. The
// first debit uses up exactly that and is free; the next 100 are owed in full, which takes 100 ms.
TEST(ThrottleBucket, BurstIsAtMostHalfASecond) {
  testing::FakeClock clock;
  Bucket bucket(1000, clock.now());
  clock.advance(10s);
  EXPECT_EQ(bucket.debit(500), 0ms);
  EXPECT_EQ(bucket.debit(100), 100ms);
}

TEST(ThrottleBucket, DebtAccumulatesAcrossCallers) {
  testing::FakeClock clock;
  Bucket bucket(2'000'000, clock.now());
  (void)bucket.debit(1'000'000);
  // The clock has not moved, so the first half second is still owed. Each caller is told the whole
  // debt, 0.5 s + 0.5 s, and not just its own share.
  EXPECT_EQ(bucket.debit(1'000'000), 1s);
}

TEST(ThrottleWaits, AcquireFailsOnEitherFlagAndWaitsOtherwise) {
  FlagsCleared cleanup;
  testing::FakeClock clock;
  throttle::Limiter limiter(std::make_shared<Bucket>(1000, clock.now()), 0);
  for (auto* flag : {&BACKUP_CANCELLED, &VERIFY_CANCELLED}) {
    *flag = true;
    // The bucket is empty, so there is something to wait for and the flag gets looked at. Each
    // flag must be enough on its own.
    auto r = limiter.acquire(1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Vorgang abgebrochen");
    *flag = false;
  }
  // Nothing to wait for: no flag is consulted.
  clock.advance(5s);
  BACKUP_CANCELLED = true;
  EXPECT_TRUE(limiter.acquire(0));
  BACKUP_CANCELLED = false;

  // 1.5 s of debt: acquire returns only when that much clock time has passed.
  auto start = clock.now();
  // Lives outside the block because it is read only after the waiter has been joined at the
  // block's end.
  clock::Instant done_at;
  {
    std::stop_source done;
    // acquire blocks on the fake clock, so it needs its own thread while this one moves the clock.
    // The five seconds above filled the bucket to its cap of 500, so 2000 leaves 1500 owed.
    std::jthread waiter([&] {
      EXPECT_TRUE(limiter.acquire(2000));
      done_at = clock.now();
      // Comes last, so the clock is driven until acquire has returned and the time has been taken.
      done.request_stop();
    });
    clock.run_waits(done.get_token());
  }
  EXPECT_GE(done_at - start, 1500ms);
}

TEST(ThrottleWaits, CancellationIsNoticedWithinASlice) {
  // Declared first and so destroyed last, after the canceller thread, which leaves its flag set,
  // has been joined.
  FlagsCleared cleanup;
  testing::FakeClock clock;
  throttle::Limiter limiter(std::make_shared<Bucket>(1'000'000, clock.now()), 1);
  const auto begin = clock.now();
  // 100 s of debt; the clock moves one 50 ms slice after the flag is set, and never again.
  std::jthread canceller([&] {
    // Holds the flag back until acquire is already waiting; set earlier, it would only show that a
    // call fails at its start.
    clock.await_waiters(1);
    VERIFY_CANCELLED = true;
    clock.advance(50ms);
  });
  auto r = limiter.acquire(100'000'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Vorgang abgebrochen");
  // Exactly one slice: a wait that slept through its whole debt would hang here, since nobody
  // moves the clock again.
  EXPECT_EQ(clock.now() - begin, 50ms);
}

TEST(ThrottleActivation, RateBoundsAreChecked) {
  testing::TempDir dir;
  struct Case {
    uint32_t mb_per_s;
    bool ok;
  } cases[] = {{0, false}, {1, true}, {5000, true}, {5001, false}};
  for (const auto& c : cases) {
    // The guard ends with each round, so the next activation does not meet one that is still
    // active. Both bounds, 1 and 5000, are themselves allowed.
    auto guard = throttle::activate(config(true, c.mb_per_s, false), dir.path());
    EXPECT_EQ(guard.has_value(), c.ok) << c.mb_per_s;
    if (!c.ok) {
      EXPECT_EQ(guard.error(), "Durchsatzbegrenzung muss zwischen 1 und 5000 MB/s liegen");
    }
  }
  // Throttling off: the rate is not looked at, and nothing is active.
  auto inert = throttle::activate(config(false, 0, false), dir.path());
  ASSERT_TRUE(inert);
  EXPECT_FALSE(inert->owning());
  EXPECT_EQ(throttle::describe(), std::nullopt);
}

TEST(ThrottleActivation, OneAtATimeAndGoneWithItsGuard) {
  testing::TempDir dir;
  {
    // The target need not exist yet: its device is still found, as the limiter for the enclosing
    // folder shows below.
    auto guard = throttle::activate(config(true, 80, false), dir / "not/yet/there");
    ASSERT_TRUE(guard) << guard.error();
    auto second = throttle::activate(config(true, 80, false), dir.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Durchsatzbegrenzung ist bereits aktiv");
    EXPECT_TRUE(throttle::limiter_for(dir.path()));
  }
  EXPECT_FALSE(throttle::limiter_for(dir.path()));
  EXPECT_EQ(throttle::describe(), std::nullopt);
  // With the first guard gone, activation succeeds again; the refused second attempt left nothing
  // behind.
  EXPECT_TRUE(throttle::activate(config(true, 80, false), dir.path()));
}

TEST(ThrottleActivation, DescribesTheActiveSetting) {
  testing::TempDir dir;
  struct Case {
    throttle::Settings config;
    const char* text;
  } cases[] = {
      {config(true, 80, false), "Durchsatzbegrenzung aktiv: 80 MB/s"},
      {config(false, 80, true), "Laufwerks-Cache wird nicht erzwungen geleert"},
      {config(true, 80, true),
       "Durchsatzbegrenzung aktiv: 80 MB/s · Laufwerks-Cache wird nicht erzwungen geleert"},
  };
  // The second row carries a rate of 80 with throttling off, so the text must not mention it. With
  // both settings on, the two parts are joined by a dot.
  for (const auto& c : cases) {
    auto guard = throttle::activate(c.config, dir.path());
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_EQ(throttle::describe(), c.text);
  }
}

TEST(ThrottleActivation, AppliesOnlyToExistingPathsOnTheTargetDevice) {
  testing::TempDir dir;
  struct stat a, b;
  ASSERT_EQ(stat(dir.path().c_str(), &a), 0);
  ASSERT_EQ(stat("/proc/self", &b), 0);
  // The refusals below mean something only if the two paths lie on different devices.
  ASSERT_NE(a.st_dev, b.st_dev);
  {
    auto guard = throttle::activate(config(true, 80, true), dir.path());
    ASSERT_TRUE(guard);
    EXPECT_TRUE(throttle::limiter_for(dir.path()));
    EXPECT_FALSE(throttle::limiter_for("/proc/self"));
    EXPECT_FALSE(throttle::limiter_for(dir / "missing"));
    EXPECT_TRUE(throttle::gentle_sync_for(dir.path()));
    EXPECT_FALSE(throttle::gentle_sync_for("/proc/self"));
    EXPECT_FALSE(throttle::ChildGovernor::create("/proc/self/out"));
    // An output file that does not exist yet is accepted here, whereas limiter_for above finds
    // nothing for a missing path.
    EXPECT_TRUE(throttle::ChildGovernor::create(dir / "out"));
  }
  // Possible only because the block above released its guard. Gentle syncing works without a rate
  // limit, so there is neither a limiter nor a governor despite the 80.
  auto gentle_only = throttle::activate(config(false, 80, true), dir.path());
  ASSERT_TRUE(gentle_only);
  EXPECT_FALSE(throttle::limiter_for(dir.path()));
  EXPECT_FALSE(throttle::ChildGovernor::create(dir / "out"));
  EXPECT_TRUE(throttle::gentle_sync_for(dir.path()));
}

}  // namespace
}  // namespace tessary
