/*
 * Checks that a FakeClock is the current clock while it lives, and that a wait ends when its time
 * is reached or a stop is requested. The result of wait_until tells the two apart: true means
 * stopped.
 */
#include "services/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_clock.h"

namespace tessary::clock {
namespace {

TEST(Clock, FakeClockIsCurrentWhileItLivesAndWakesWaitsWhenAdvanced) {
  Clock* before = &current();
  {
    testing::FakeClock fake;
    EXPECT_EQ(&current(), &fake);
    Instant start = now();
    // Starts as true, so the false expected below must come from the wait.
    bool stopped = true;
    std::jthread waiter([&](std::stop_token) { stopped = wait_until(start + std::chrono::seconds(5), {}); });
    fake.await_waiters(1);
    fake.advance(std::chrono::seconds(5));
    waiter.join();
    EXPECT_FALSE(stopped);
    EXPECT_EQ(now() - start, std::chrono::seconds(5));
  }
  EXPECT_EQ(&current(), before);
}

TEST(Clock, StopEndsAWaitOnEitherClock) {
  testing::FakeClock fake;
  for (Clock* c : {static_cast<Clock*>(&fake), &system()}) {
    std::stop_source stop;
    bool stopped = false;
    std::jthread waiter([&](std::stop_token) {
      stopped = c->wait_until(c->now() + std::chrono::hours(1), stop.get_token());
    });
    // On the system clock the stop may come before the wait begins, and must end it all the same.
    if (c == &fake) fake.await_waiters(1);
    stop.request_stop();
    waiter.join();
    EXPECT_TRUE(stopped);
  }
}

}  // namespace
}  // namespace tessary::clock
