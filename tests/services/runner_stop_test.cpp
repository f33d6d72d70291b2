// Time-outs, cancellation and governed pauses of the child-process runner: the whole process group is
// stopped, paused time does not count, and a run never hangs on a pipe held by an escaped descendant.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/mounts.h"
#include "services/cancel.h"
#include "services/child_helpers.h"
#include "services/process.h"
#include "services/throttle.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using testing::process_ends;
using testing::read_pid_file;
using testing::sh;
using Clock = std::chrono::steady_clock;

using testing::FlagsCleared;

// Throttles the device of dir at 1 MB/s, so a child writing n bytes there is stopped for n µs.
throttle::Guard throttle_dir(const std::string& dir) {
  auto mount = platform::mount_id_of(dir);
  EXPECT_TRUE(mount);
  auto guard = throttle::activate_mount(*mount, 1, false);
  EXPECT_TRUE(guard) << guard.error();
  return std::move(*guard);
}

TEST(RunTimeout, KillsTheGroupIncludingAGrandchildHoldingStdout) {
  testing::TempDir dir;
  auto begin = Clock::now();
  auto r = run_with_timeout(sh("sleep 30 & echo $! > '" + dir / "pid" + "'; exit 0"), 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command timed out after 0.3s");
  EXPECT_GE(Clock::now() - begin, 300ms);
  EXPECT_TRUE(process_ends(read_pid_file(dir / "pid")));
}

TEST(RunTimeout, ShowsTheConfiguredSecondsWithOneDecimal) {
  auto r = run_with_timeout(sh("sleep 5"), 50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command timed out after 0.1s");
}

TEST(RunTimeout, GivesUpOnPipesHeldByADescendantThatLeftTheGroup) {
  testing::TempDir dir;
  auto begin = Clock::now();
  auto r = run_with_timeout(sh("setsid sh -c 'echo $$ > \"" + dir / "pid" + "\"; exec sleep 30' & exit 0"), 200ms);
  auto took = Clock::now() - begin;
  pid_t escaped = read_pid_file(dir / "pid");
  if (escaped > 0) ::kill(escaped, SIGKILL);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command timed out after 0.2s");
  EXPECT_LT(took, 5s);
}

TEST(RunCancel, StopsTheGroupWithTermThenKillWithinTheGrace) {
  FlagsCleared cleanup;
  testing::TempDir dir;
  // Both ignore SIGTERM, so only the SIGKILL after the grace ends them.
  std::jthread canceller([&] {
    read_pid_file(dir / "pid");
    std::this_thread::sleep_for(20ms);
    BACKUP_CANCELLED = true;
  });
  auto cmd = sh("trap '' TERM; sleep 30 & echo $! > '" + dir / "grandchild" + "'; echo $$ > '" + dir / "pid" +
                "'; exec sleep 30");
  auto r = run_with_timeout(std::move(cmd), 30s);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Vorgang abgebrochen");
  EXPECT_TRUE(process_ends(read_pid_file(dir / "grandchild")));
  EXPECT_TRUE(BACKUP_CANCELLED) << "the runner leaves the flags to their owners";
}

TEST(RunCancel, AnswersWithinAboutTheGrace) {
  FlagsCleared cleanup;
  testing::TempDir dir;
  Clock::time_point flagged;
  std::jthread canceller([&] {
    read_pid_file(dir / "pid");
    flagged = Clock::now();
    VERIFY_CANCELLED = true;
  });
  auto r = run_with_timeout(sh("echo $$ > '" + dir / "pid" + "'; exec sleep 30"), 30s);
  auto answered = Clock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Vorgang abgebrochen");
  // One polling pass (20 ms) plus the 100 ms grace; the bound leaves room for a loaded machine.
  EXPECT_GE(answered - flagged, 100ms);
  EXPECT_LT(answered - flagged, 600ms);
}

TEST(RunGovernor, PausedTimeExtendsTheTimeout) {
  testing::TempDir dir;
  // The run's time-out, the bucket and the pause are all measured on this clock.
  testing::FakeClock clock;
  auto guard = throttle_dir(dir.path());
  ChildOptions options;
  options.governor = throttle::ChildGovernor::create(dir / "out");
  ASSERT_TRUE(options.governor);
  std::atomic<bool> done{false};
  Result<ChildOutput> r = fail_text("not run");
  // The file appears whole, so the governor sees 1 MB at once: a debt of 1 s at 1 MB/s.
  auto cmd = sh("echo $$ > '" + dir / "pid" + "'; head -c 1000000 /dev/zero > '" + dir / "tmp" + "'; mv '" +
                dir / "tmp" + "' '" + dir / "out" + "'; exec sleep 30");
  std::jthread runner([&] {
    r = run_child(std::move(cmd), 300ms, nullptr, "", "", 1, std::move(options));
    done = true;
  });
  pid_t pid = read_pid_file(dir / "pid");
  ASSERT_TRUE(testing::wait_for_state(pid, 'T', 10s));
  clock.advance(900ms);  // still paused: nothing of the time-out has been used
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done);
  clock.advance(200ms);  // the debt is paid: the child runs again, 1.1 s paused
  EXPECT_TRUE(testing::wait_for_state(pid, 'S', 10s));
  clock.advance(280ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done);
  clock.advance(30ms);
  runner.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command timed out after 0.3s");
}

TEST(RunGovernor, CancelWhilePausedContinuesTheGroupBeforeTerm) {
  FlagsCleared cleanup;
  testing::TempDir dir;
  auto guard = throttle_dir(dir.path());
  ChildOptions options;
  options.governor = throttle::ChildGovernor::create(dir / "out");
  ASSERT_TRUE(options.governor);
  std::jthread canceller([&] {
    pid_t pid = read_pid_file(dir / "pid");
    EXPECT_TRUE(testing::wait_for_state(pid, 'T', 10s)) << "the governor should stop the child";
    BACKUP_CANCELLED = true;
  });
  // A debt of many seconds keeps the group stopped long enough to be seen even on a loaded machine.
  // The TERM handler can only run when the stopped group was continued first; SIGKILL would end a
  // stopped shell without it.
  auto cmd = sh("trap 'echo term > \"" + dir / "marker" + "\"; exit 0' TERM; echo $$ > '" + dir / "pid" +
                "'; head -c 20000000 /dev/zero > '" + dir / "out" + "'; while :; do sleep 0.02; done");
  auto r = run_child(std::move(cmd), 30s, nullptr, "", "", 1, std::move(options));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Vorgang abgebrochen");
  EXPECT_EQ(testing::read_file(dir / "marker"), "term\n");
}

}  // namespace
}  // namespace tessary
