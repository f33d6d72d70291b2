// Time-outs, cancellation and governed pauses of the child-process runner: the whole process group is
// stopped, paused time does not count, and a run never hangs on a pipe held by an escaped descendant.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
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

using testing::FlagsCleared;

// Throttles the device of dir at 1 MB/s, so a child writing n bytes there is stopped for n µs.
throttle::Guard throttle_dir(const std::string& dir) {
  auto mount = platform::mount_id_of(dir);
  EXPECT_TRUE(mount);
  auto guard = throttle::activate_mount(*mount, 1, false);
  EXPECT_TRUE(guard) << guard.error();
  return std::move(*guard);
}

// Polling passes of the runner read the clock at least once each; a run that has ended reads it no more
// before its group is gone.
constexpr int kPasses = 3;

bool alive(pid_t pid) {
  auto s = testing::proc_state(pid);
  return s && *s != 'Z' && *s != 'X';
}

TEST(RunTimeout, KillsTheGroupIncludingAGrandchildHoldingStdout) {
  testing::TempDir dir;
  testing::FakeClock clock;
  Result<ChildOutput> r = fail_text("not run");
  std::jthread runner(
      [&] { r = run_with_timeout(sh("sleep 30 & echo $! > '" + dir / "pid" + "'; exit 0"), 300ms); });
  pid_t grandchild = read_pid_file(dir / "pid");
  ASSERT_TRUE(clock.await_reads(2));  // the start and one pass
  clock.advance(299ms);
  ASSERT_TRUE(clock.await_reads(kPasses));
  EXPECT_TRUE(alive(grandchild)) << "stopped before the time-out";
  clock.advance(1ms);
  runner.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command timed out after 0.3s");
  EXPECT_TRUE(process_ends(grandchild));
}

TEST(RunTimeout, ShowsTheConfiguredSecondsWithOneDecimal) {
  auto r = run_with_timeout(sh("sleep 5"), 50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command timed out after 0.1s");
}

TEST(RunTimeout, GivesUpOnPipesHeldByADescendantThatLeftTheGroup) {
  testing::TempDir dir;
  testing::FakeClock clock;
  Result<ChildOutput> r = fail_text("not run");
  std::jthread runner([&] {
    r = run_with_timeout(sh("setsid sh -c 'echo $$ > \"" + dir / "pid" + "\"; exec sleep 30' & exit 0"),
                         200ms);
  });
  pid_t escaped = read_pid_file(dir / "pid");
  ASSERT_TRUE(clock.await_reads(2));
  {
    // Time moves only while the runner reads it; the escaped sleep holds the pipes for 30 s, so the run
    // ends before that only by giving up on them.
    std::jthread ticker([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        clock.advance(10ms);
        if (!clock.await_reads(1, stop)) break;
      }
    });
    runner.join();
  }
  EXPECT_TRUE(alive(escaped)) << "the run ended while the pipes were still held";
  if (escaped > 0) ::kill(escaped, SIGKILL);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command timed out after 0.2s");
}

TEST(RunCancel, StopsTheGroupWithTermThenKillWithinTheGrace) {
  FlagsCleared cleanup;
  testing::TempDir dir;
  // Both ignore SIGTERM, so only the SIGKILL after the grace ends them.
  std::jthread canceller([&] {
    read_pid_file(dir / "pid");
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

TEST(RunCancel, StopsTheChildInsteadOfWaitingForIt) {
  FlagsCleared cleanup;
  testing::TempDir dir;
  std::jthread canceller([&] {
    read_pid_file(dir / "pid");
    VERIFY_CANCELLED = true;
  });
  // The marker appears only when the sleep ends by itself.
  auto r = run_with_timeout(
      sh("echo $$ > '" + dir / "pid" + "'; sleep 30; echo done > '" + dir / "marker" + "'"), 30s);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Vorgang abgebrochen");
  EXPECT_FALSE(std::filesystem::exists(dir / "marker"));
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
  ASSERT_TRUE(testing::wait_for_state(pid, 'T'));
  clock.advance(900ms);                         // still paused: nothing of the time-out has been used
  ASSERT_TRUE(clock.await_reads(kPasses * 4));  // a governed pass reads the clock up to four times
  EXPECT_EQ(testing::proc_state(pid), 'T');
  clock.advance(200ms);  // the debt is paid: the child runs again, 1.1 s paused
  EXPECT_TRUE(testing::wait_for_state(pid, 'S'));
  clock.advance(280ms);
  ASSERT_TRUE(clock.await_reads(kPasses * 4));
  EXPECT_EQ(testing::proc_state(pid), 'S');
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
    EXPECT_TRUE(testing::wait_for_state(pid, 'T')) << "the governor should stop the child";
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
