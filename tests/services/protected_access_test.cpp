/*
 * Runs retry() against a scripted screen-lock state and a stepping clock, so a pause after a
 * refused access can be followed poll by poll without real waiting. The tests pass retry() an
 * operation that counts its own runs, then compare that count with the lock queries, the recorded
 * waits and the progress lines. The fixture owns all the scripted state and clears both global
 * cancel flags around a test, because a flag left set would end the next retry() before its
 * operation runs.
 */
#include "services/protected_access.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/screen_lock.h"
#include "services/cancel.h"
#include "services/clock.h"
#include "services/work_progress.h"

namespace tessary::protected_access {
namespace {

using namespace std::chrono_literals;

// The thread that owns it steps straight to every deadline it waits for (and records the wait); any other
// thread (the progress heartbeat) waits until it is stopped, so it never beats.
class StepClock final : public clock::Clock {
 public:
  StepClock() : installed_(*this) {}
  clock::Instant now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool wait_until(clock::Instant deadline, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    if (std::this_thread::get_id() == owner) {
      // Recorded before now_ moves; the other order would store zero for every wait.
      waits.push_back(deadline - now_);
      now_ = deadline;
      return false;
    }
    // The predicate stays false, so only a stop request ends this wait. The lock is released
    // meanwhile, which lets the owning thread go on reading and stepping the time.
    std::condition_variable_any cv;
    cv.wait(lock, stop, [] { return false; });
    return true;
  }
  std::thread::id owner = std::this_thread::get_id();
  // Filled only by the owning thread, which is why the tests can read it without the mutex.
  std::vector<clock::Duration> waits;

 private:
  std::mutex mutex_;
  clock::Instant now_{};
  // Declared last: the mutex and the time exist before the clock can be reached by others, and it
  // is uninstalled before they are destroyed.
  clock::ScopedClock installed_;
};

struct Line {
  std::string text;
  bool log;
};

class ProtectedAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    BACKUP_CANCELLED = false;
    VERIFY_CANCELLED = false;
  }
  void TearDown() override { SetUp(); }

  // Lock states handed out one per query; the last one repeats.
  void lock_states(std::vector<std::optional<bool>> states) {
    // Needs at least one state, since front() is also used for the repeated last answer.
    states_ = std::move(states);
    // emplace() removes an earlier scripted lock before installing the new one, so a test may call
    // this in a loop. The query counter keeps running across such calls.
    lock_.emplace([this]() -> std::optional<bool> {
      ++queries;
      // Runs after the count and before the answer, so the hook sees query numbers from 1 and can
      // change the situation while that query is still open.
      if (on_query) on_query(queries);
      if (states_.size() > 1) {
        auto s = states_.front();
        states_.erase(states_.begin());
        return s;
      }
      return states_.front();
    });
  }

  work_progress::Session session() {
    return work_progress::Session::with_sink([this](const std::string& text, bool log) {
      // The heartbeat thread may report as well, so the lines are shared between threads.
      std::lock_guard lock(lines_mutex);
      lines.push_back({text, log});
    });
  }

  // Counts the pause announcements and, on the way, expects each of them to be marked for the log.
  int pause_lines() {
    std::lock_guard lock(lines_mutex);
    int n = 0;
    for (const auto& l : lines)
      if (l.text.starts_with(kPauseText)) {
        EXPECT_TRUE(l.log);
        ++n;
      }
    return n;
  }

  std::string last_line() {
    std::lock_guard lock(lines_mutex);
    return lines.empty() ? "" : lines.back().text;
  }

  StepClock clock_;
  int queries = 0;
  std::function<void(int)> on_query;
  std::mutex lines_mutex;
  std::vector<Line> lines;

 private:
  std::vector<std::optional<bool>> states_;
  // Declared after states_ and so destroyed before it, because the installed callback reads
  // states_.
  std::optional<platform::ScopedScreenLock> lock_;
};

IoError denied() {
  return IoError::from_errno(EACCES);
}

TEST_F(ProtectedAccess, CancellationBeforeTheCallRunsNothing) {
  // Either flag alone must be enough. It is reset at the end of each pass so that the second pass
  // tests only the other one.
  for (auto* flag : {&BACKUP_CANCELLED, &VERIFY_CANCELLED}) {
    *flag = true;
    int runs = 0;
    auto r = retry([&]() -> IoResult<int> { return ++runs; });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(runs, 0);
    *flag = false;
  }
}

TEST_F(ProtectedAccess, SuccessAndOtherErrorsReturnAtOnce) {
  lock_states({true});
  auto ok = retry([]() -> IoResult<int> { return 7; });
  EXPECT_EQ(ok.value(), 7);
  auto s = session();
  auto missing = retry([]() -> IoResult<int> { return std::unexpected(IoError::from_errno(ENOENT)); });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().io.err, ENOENT);
  EXPECT_EQ(pause_lines(), 0);
  EXPECT_EQ(queries, 0);  // the lock state is asked only after a refusal
}

TEST_F(ProtectedAccess, RefusalWithTheScreenUnlockedOrUnknownIsAnError) {
  for (auto state : {std::optional<bool>(false), std::optional<bool>()}) {
    lock_states({state});
    int runs = 0;
    auto r = retry([&]() -> IoResult<void> {
      ++runs;
      // The first run gives EPERM and a second would give EACCES, so the error code shows which
      // run's result came back.
      return std::unexpected(IoError::from_errno(runs % 2 ? EPERM : EACCES));
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().is_cancelled());
    EXPECT_EQ(r.error().io.err, EPERM);
    EXPECT_EQ(runs, 1);
  }
}

TEST_F(ProtectedAccess, LockedRefusalPausesUntilUnlockThenRetries) {
  // Locked at the refusal and for 2 s of polls, then unlocked.
  std::vector<std::optional<bool>> states(10, true);
  states.push_back(false);
  lock_states(states);
  auto s = session();
  auto before = work_progress::Phase::enter("Quelldateien lesen und prüfen: docs");
  int runs = 0;
  auto r = retry([&]() -> IoResult<std::string> {
    if (++runs == 1) return std::unexpected(denied());
    return std::string("data");
  });
  EXPECT_EQ(r.value(), "data");
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(pause_lines(), 1);
  // The first poll follows the refusal at once; every further one comes 250 ms later.
  EXPECT_EQ(queries, 11);
  // Query 1 belongs to the refusal and queries 2 to 11 are polls. Waits lie only between polls, so
  // ten polls give nine waits.
  ASSERT_EQ(clock_.waits.size(), 9u);
  for (auto w : clock_.waits) EXPECT_EQ(w, 250ms);
  // The next detail line must carry the earlier phase title again, which shows that the pause text
  // replaced it only for a while.
  work_progress::detail("weiter", false);
  EXPECT_TRUE(last_line().starts_with("Quelldateien lesen und prüfen: docs · ")) << last_line();
}

TEST_F(ProtectedAccess, SecondRefusalAfterUnlockIsReturned) {
  // Refusal locked, poll locked, poll unlocked. The second refusal then meets the repeated last
  // answer, unlocked, and is returned with its own code EPERM instead of the first EACCES.
  lock_states({true, true, false});
  int runs = 0;
  auto r = retry([&]() -> IoResult<int> {
    ++runs;
    return std::unexpected(IoError::from_errno(runs == 1 ? EACCES : EPERM));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io.err, EPERM);
  EXPECT_EQ(runs, 2);
}

TEST_F(ProtectedAccess, EveryLockedRefusalPausesAgain) {
  // Refusal (locked), poll locked, poll unlocked; refusal (locked), poll unlocked; success.
  lock_states({true, true, false, true, false});
  auto s = session();
  int runs = 0;
  auto r = retry([&]() -> IoResult<int> {
    if (++runs < 3) return std::unexpected(denied());
    return runs;
  });
  EXPECT_EQ(r.value(), 3);
  // One line for each locked refusal; the two polls of the first pause add none.
  EXPECT_EQ(pause_lines(), 2);
}

TEST_F(ProtectedAccess, CancellationDuringThePauseEndsIt) {
  lock_states({true});
  on_query = [](int n) {
    // Query 4 is the third poll. It still answers locked, so only the flag can end the pause, and
    // the two waits are those between the three polls.
    if (n == 4) VERIFY_CANCELLED = true;
  };
  auto s = session();
  auto before = work_progress::Phase::enter("Archiv prüfen");
  int runs = 0;
  auto r = retry([&]() -> IoResult<int> {
    ++runs;
    return std::unexpected(denied());
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(queries, 4);
  EXPECT_EQ(clock_.waits.size(), 2u);    // noticed at the next poll, within 250 ms
  EXPECT_TRUE(VERIFY_CANCELLED.load());  // only read, never cleared
  work_progress::detail("x", false);
  EXPECT_TRUE(last_line().starts_with("Archiv prüfen · ")) << last_line();
}

TEST_F(ProtectedAccess, PauseWithoutReporterStillWaits) {
  // No session is open here, so nobody receives the pause line. The single wait lies between the
  // locked poll and the unlocked one.
  lock_states({true, true, false});
  int runs = 0;
  auto r = retry([&]() -> IoResult<int> {
    if (++runs == 1) return std::unexpected(denied());
    return 1;
  });
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(clock_.waits.size(), 1u);
}

}  // namespace
}  // namespace tessary::protected_access
