/*
 * Checks that an operation guard lets one disk operation run at a time, keeps a child process
 * alive against sleep while it is held, and in backup mode raises the screen lock delay and puts
 * the old one back on release. Shell scripts stand in for the two system tools and act on marker
 * files, so a test steers them by creating or removing files. The old delay goes into a record
 * file before the raise matters, and the record outlives a crash or a failed write-back. The last
 * test covers a second process, with fork, a pipe and SIGKILL.
 */
#include "services/operation_guard.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/fake_clock.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace tessary::restore {
namespace {

using platform::Tool;
using testing::FakeTool;
using Calls = std::vector<std::vector<std::string>>;

// With WNOHANG, waitpid gives 0 while a child still runs and a pid for one that ended but was not
// yet collected. Only -1 with ECHILD means that children were both stopped and reaped.
bool no_children() {
  int status = 0;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Fake caffeinate and defaults in a test folder; defaults keeps its one value in a file and notes when
// it runs while the keep-awake child named in caffeinate.pid is still alive.
class GuardTest : public ::testing::Test {
 protected:
  // Declared first because the members below build their paths from it, and so destroyed last,
  // after the overrides that point into it.
  testing::TempDir dir;
  ScopedGuardStateDir state{dir / "state"};
  // exec replaces the shell with sleep, so the pid the guard holds is the long-running process
  // itself and a kill leaves no sleeping grandchild.
  FakeTool caffeinate{dir.path(), Tool::Caffeinate, "exec sleep 1000"};
  std::string value_file = dir / "value";
  // In a write call $1 is "write", $4 is "-float" and $5 the number, which printf stores with a
  // newline. A read without the value file exits 1, which stands for a delay that is not set. The
  // hang marker is tested before the fail marker, and neither branch reaches printf, so the stored
  // value stays as it was.
  FakeTool defaults{dir.path(), Tool::Defaults,
                    "pid=$(cat '" + dir / "caffeinate.pid" +
                        "' 2>/dev/null)\n"
                        "[ -n \"$pid\" ] && kill -0 \"$pid\" 2>/dev/null && echo alive >> '" +
                        dir / "alive" +
                        "'\n"
                        "case \"$1\" in\n"
                        "  read) [ -f '" +
                        value_file + "' ] && exec cat '" + value_file +
                        "'; exit 1;;\n"
                        "  write) [ -f '" +
                        dir / "hang-write" + "' ] && exec sleep 1000; [ -f '" + dir / "fail-write" +
                        "' ] && exit 1; printf '%s\\n' \"$5\" > '" + value_file +
                        "';;\n"
                        "  delete) rm -f '" +
                        value_file +
                        "';;\n"
                        "esac\n"};

  // The flags belong to the process, not the fixture, so values left by an earlier test would leak
  // in.
  void SetUp() override {
    BACKUP_CANCELLED = false;
    VERIFY_CANCELLED = false;
  }
  // Runs after the locals of the test body are gone, so a flag still set here means that a guard
  // failed to clear it on release.
  void TearDown() override { EXPECT_FALSE(ACTIVE_DISK_OPERATION.load()); }

  void set_value(const std::string& v) { testing::write_file(value_file, v); }
  std::string record() { return testing::read_file(screen_lock_record_path()); }
  bool record_exists() { return std::filesystem::exists(screen_lock_record_path()); }
  // Lets defaults see whether the keep-awake child still runs when the guard puts the delay back.
  void watch(const OperationGuard& g) {
    // Must be called while the guard is held and after the raise. Without this file the script
    // notes nothing, and ran_while_awake() would be false whatever the order.
    testing::write_file(dir / "caffeinate.pid", std::to_string(g.keep_awake_pid()));
  }
  bool ran_while_awake() { return std::filesystem::exists(dir / "alive"); }

  // The keep-awake child is started without waiting for its end, so its call may be noted only
  // after the guard has been returned.
  Calls wait_for_calls(const FakeTool& tool, size_t n) {
    // However slow the machine: a tool that never runs ends in the suite's time-out.
    while (tool.calls().size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return tool.calls();
  }
};

const std::vector<std::string> kRead = {"read", "com.apple.screensaver", "askForPasswordDelay"};
const std::vector<std::string> kRaise = {"write", "com.apple.screensaver", "askForPasswordDelay", "-float",
                                         "86400"};
const std::vector<std::string> kDelete = {"delete", "com.apple.screensaver", "askForPasswordDelay"};

TEST_F(GuardTest, KeepsTheMacAwakeAndClearsTheFlagsWithoutTouchingTheDelay) {
  // Both flags are set beforehand so that the checks below show acquisition clearing them.
  BACKUP_CANCELLED = true;
  VERIFY_CANCELLED = true;
  {
    auto guard = OperationGuard::acquire_with_backup_mode(false);
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_TRUE(ACTIVE_DISK_OPERATION.load());
    EXPECT_FALSE(BACKUP_CANCELLED.load());
    EXPECT_FALSE(VERIFY_CANCELLED.load());
    // The -w argument ties the tool to the life of this process, so it ends even if no destructor
    // runs.
    EXPECT_EQ(wait_for_calls(caffeinate, 1), (Calls{{"-i", "-w", std::to_string(getpid())}}));
    // Signal 0 delivers nothing and just asks whether the process exists.
    EXPECT_EQ(kill(guard->keep_awake_pid(), 0), 0);
  }
  EXPECT_FALSE(ACTIVE_DISK_OPERATION.load());
  EXPECT_TRUE(no_children());
  EXPECT_TRUE(defaults.calls().empty());
  EXPECT_FALSE(record_exists());
}

TEST_F(GuardTest, ASecondAcquisitionFailsAndChangesNothing) {
  auto first = OperationGuard::acquire_with_backup_mode(false);
  ASSERT_TRUE(first);
  // Set after the first acquisition, which clears it; if the refused attempts cleared it too, a
  // pending cancel of the running operation would be lost.
  BACKUP_CANCELLED = true;
  // With true, the refusal must come before the delay is read, as the empty call list below shows.
  for (bool backup_mode : {false, true}) {
    auto second = OperationGuard::acquire_with_backup_mode(backup_mode);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Another backup, restore or verification is already running");
  }
  EXPECT_TRUE(ACTIVE_DISK_OPERATION.load());
  EXPECT_TRUE(BACKUP_CANCELLED.load());
  EXPECT_EQ(kill(first->keep_awake_pid(), 0), 0);
  EXPECT_TRUE(defaults.calls().empty());
}

TEST_F(GuardTest, ExactlyOneOfConcurrentAcquisitionsSucceeds) {
  // The six slots exist before the threads start, so each thread fills its own slot and the vector
  // does not reallocate.
  std::vector<std::optional<Result<OperationGuard>>> results(6);
  {
    // The jthreads join at the end of this block, so the results are read after the last of them
    // is written.
    std::vector<std::jthread> threads;
    for (auto& r : results)
      threads.emplace_back([&r] { r.emplace(OperationGuard::acquire_with_backup_mode(false)); });
  }
  int held = 0;
  // The winner stays alive in its slot during the race. Were it dropped at once, a later thread
  // could also succeed and the count would exceed one.
  for (auto& r : results) held += r->has_value();
  EXPECT_EQ(held, 1);
  // Releases the winning guard, which has to stop its child before the next check.
  results.clear();
  EXPECT_TRUE(no_children());
}

TEST_F(GuardTest, UnsetDelayIsRaisedThenDeletedAfterTheChildIsStopped) {
  {
    auto guard = OperationGuard::acquire_with_backup_mode(true);
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_EQ(testing::read_file(value_file), "86400\n");
    // null records that there was no value, which makes the release delete the setting instead of
    // writing one.
    EXPECT_EQ(record(), R"({"previous":null})");
    watch(*guard);
  }
  // The exact list also rules out a second read or a write before the delete.
  EXPECT_EQ(defaults.calls(), (Calls{kRead, kRaise, kDelete}));
  EXPECT_FALSE(std::filesystem::exists(value_file));
  EXPECT_FALSE(record_exists());
  EXPECT_FALSE(ran_while_awake());
  EXPECT_TRUE(no_children());
}

TEST_F(GuardTest, StoredDelayIsWrittenBackInPlainDecimal) {
  // Surrounding white space is dropped, and a whole number comes back without a fraction: "5\n" is
  // held as 5.0 and written as "5", while "  0.5 " becomes "0.5".
  for (auto [stored, back] : {std::pair{"5\n", "5"}, std::pair{"  0.5 ", "0.5"}}) {
    set_value(stored);
    {
      auto guard = OperationGuard::acquire_with_backup_mode(true);
      ASSERT_TRUE(guard) << guard.error();
      watch(*guard);
    }
    // Calls add up over both passes, so just the last one is compared.
    EXPECT_EQ(defaults.calls().back(), (std::vector<std::string>{"write", "com.apple.screensaver",
                                                                 "askForPasswordDelay", "-float", back}));
    EXPECT_EQ(testing::read_file(value_file), std::string(back) + "\n");
    EXPECT_FALSE(record_exists());
    EXPECT_FALSE(ran_while_awake());
  }
}

TEST_F(GuardTest, ACancelledBackupStillGetsItsDelayBack) {
  set_value("5\n");
  {
    auto guard = OperationGuard::acquire_with_backup_mode(true);
    ASSERT_TRUE(guard) << guard.error();
    // Set while the guard is held, because acquisition would clear it. If the write-back heeded
    // the cancel, the value would stay at 86400.
    BACKUP_CANCELLED = true;
    VERIFY_CANCELLED = true;
  }
  EXPECT_EQ(testing::read_file(value_file), "5\n");
  EXPECT_FALSE(record_exists());
}

TEST_F(GuardTest, AHungToolIsKilledAtTheTimeOutAndTheRecordKept) {
  set_value("5\n");
  // Kept in an optional so that another thread can destroy the guard with reset() while this one
  // drives the clock.
  std::optional<Result<OperationGuard>> guard(OperationGuard::acquire_with_backup_mode(true));
  ASSERT_TRUE(*guard) << guard->error();
  // Created after the acquisition, so the raise goes through and the write-back is the run that
  // hangs.
  testing::write_file(dir / "hang-write", "");
  // From here on only the tool runs read the clock, so two reads mean that a run has started.
  testing::FakeClock clock;
  std::jthread release([&] { guard.reset(); });
  ASSERT_TRUE(clock.await_reads(2));
  // The limit is 30 seconds: at 29 the release must still be waiting with the flag set, and one
  // more second ends it.
  clock.advance(std::chrono::seconds(29));
  ASSERT_TRUE(clock.await_reads(2));
  EXPECT_TRUE(ACTIVE_DISK_OPERATION.load()) << "released before the time-out";
  clock.advance(std::chrono::seconds(1));
  release.join();
  EXPECT_EQ(testing::read_file(value_file), "86400\n");
  // The write was killed before it stored anything, so this record is the one place where the
  // user's 5 survives.
  EXPECT_EQ(record(), R"({"previous":5.0})");
  EXPECT_TRUE(no_children());

  // The next start puts it back; a hang there is an error.
  clock.advance(std::chrono::seconds(0));
  std::jthread restore([&] { EXPECT_FALSE(restore_pending_screen_lock_delay()); });
  ASSERT_TRUE(clock.await_reads(2));
  clock.advance(std::chrono::seconds(30));
  restore.join();
  // Without the marker the same record is enough to finish the job, and it is removed once the
  // write has succeeded.
  std::filesystem::remove(dir / "hang-write");
  EXPECT_TRUE(restore_pending_screen_lock_delay());
  EXPECT_EQ(testing::read_file(value_file), "5\n");
  EXPECT_FALSE(record_exists());
}

TEST_F(GuardTest, FailuresOfTheBackupModeLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  // Declared outside the cases so that the override lasts through the acquisition. It then stays
  // until the test ends, which is why that case comes last.
  std::optional<platform::ScopedToolOverride> missing;
  const Case cases[] = {
      {"not a number", [&] { set_value("fünf\n"); }, "Ungültige Einstellung für die Bildschirmsperre"},
      {"raise refused",
       [&] {
         set_value("5\n");
         testing::write_file(dir / "fail-write", "");
       },
       "Bildschirmsperre konnte nicht verzögert werden"},
      {"no tool", [&] { missing.emplace(Tool::Defaults, dir / "missing"); },
       "Bildschirmsperre konnte nicht gelesen werden: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    c.arrange();
    // Set again for each case: a failed acquisition must leave a cancel request standing, unlike a
    // successful one.
    BACKUP_CANCELLED = true;
    auto guard = OperationGuard::acquire_with_backup_mode(true);
    ASSERT_FALSE(guard) << c.name;
    EXPECT_EQ(guard.error(), c.error) << c.name;
    EXPECT_FALSE(ACTIVE_DISK_OPERATION.load()) << c.name;
    EXPECT_TRUE(BACKUP_CANCELLED.load()) << c.name;
    // The keep-awake child already runs when the delay is handled, so these failures have to stop
    // it again.
    EXPECT_TRUE(no_children()) << c.name;
    EXPECT_FALSE(record_exists()) << c.name;
  }
  EXPECT_EQ(testing::read_file(value_file), "5\n");
}

TEST_F(GuardTest, MissingKeepAwakeToolFailsAndFreesTheLock) {
  platform::ScopedToolOverride missing(Tool::Caffeinate, dir / "missing");
  auto guard = OperationGuard::acquire_with_backup_mode(true);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error(),
            "Ruhezustand konnte nicht verhindert werden: No such file or directory (os error 2)");
  EXPECT_FALSE(ACTIVE_DISK_OPERATION.load());
  // The child is started before the delay is read, so a missing tool ends the attempt with the
  // setting untouched.
  EXPECT_TRUE(defaults.calls().empty());
}

TEST_F(GuardTest, ARecordLeftByACrashIsPutBackAtStart) {
  // With no record there is nothing to put back, which counts as success and runs no tool.
  EXPECT_TRUE(restore_pending_screen_lock_delay());
  EXPECT_TRUE(defaults.calls().empty());

  std::filesystem::create_directories(dir / "state");
  // The state a crash leaves: the raised value is set and the record holds the user's 5.
  set_value("86400\n");
  testing::write_file(screen_lock_record_path(), R"({"previous":5.0})");
  EXPECT_TRUE(restore_pending_screen_lock_delay());
  EXPECT_EQ(testing::read_file(value_file), "5\n");
  EXPECT_FALSE(record_exists());

  testing::write_file(screen_lock_record_path(), R"({"previous":null})");
  EXPECT_TRUE(restore_pending_screen_lock_delay());
  EXPECT_FALSE(std::filesystem::exists(value_file));
  EXPECT_FALSE(record_exists());

  // A refused restore keeps the record for the next try.
  testing::write_file(screen_lock_record_path(), R"({"previous":5.0})");
  testing::write_file(dir / "fail-write", "");
  EXPECT_FALSE(restore_pending_screen_lock_delay());
  EXPECT_TRUE(record_exists());
}

TEST_F(GuardTest, ARaiseAfterAnUnrestoredRunKeepsTheUsersOwnDelay) {
  std::filesystem::create_directories(dir / "state");
  testing::write_file(screen_lock_record_path(), R"({"previous":5.0})");
  set_value("86400\n");
  {
    auto guard = OperationGuard::acquire_with_backup_mode(true);
    ASSERT_TRUE(guard) << guard.error();
    // Taking the current 86400 as the previous value would overwrite the record and lose the
    // user's 5 for good.
    EXPECT_EQ(record(), R"({"previous":5.0})");
  }
  EXPECT_EQ(testing::read_file(value_file), "5\n");
  EXPECT_FALSE(record_exists());
}

// After a crash the delay set now is the raised one; only the record still knows the user's value.
TEST_F(GuardTest, AnUnreadableRecordIsReportedAndKept) {
  std::filesystem::create_directories(dir / "state");
  set_value("86400\n");
  // JSON that is cut off, an object without the key, and a string where a number belongs.
  for (const char* damaged : {"{\"previous\":", "{}", "{\"previous\":\"5\"}"}) {
    testing::write_file(screen_lock_record_path(), damaged);
    auto guard = OperationGuard::acquire_with_backup_mode(true);
    ASSERT_FALSE(guard) << damaged;
    EXPECT_NE(guard.error().find("Gespeicherte Bildschirmsperre unlesbar"), std::string::npos)
        << guard.error();
    EXPECT_FALSE(restore_pending_screen_lock_delay()) << damaged;
    EXPECT_EQ(record(), damaged);
    EXPECT_EQ(testing::read_file(value_file), "86400\n");
  }
}

// Another instance of the user: a forked process that holds a guard until it is killed.
TEST(GuardAcrossProcesses, AnotherProcessHoldsItUntilItIsKilled) {
  testing::TempDir dir;
  ScopedGuardStateDir state{dir / "state"};
  // Like the real tool, the keep-awake stand-in ends with the process it waits for.
  FakeTool caffeinate{dir.path(), Tool::Caffeinate, "exec tail --pid=\"$3\" -f /dev/null"};
  FakeTool defaults{dir.path(), Tool::Defaults, "exit 0"};
  ASSERT_EQ(::mkdir((dir / "state").c_str(), 0700), 0);
  // Gives the start-up mend something to do, so that its doing nothing below has meaning.
  testing::write_file(screen_lock_record_path(), R"({"previous":5})");

  // The child reports through the pipe, so the parent goes on only after the other process has
  // tried to take the guard.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    ::close(fds[0]);
    auto guard = OperationGuard::acquire_with_backup_mode(false);
    (void)!::write(fds[1], guard ? "held" : "fail", 4);
    // The child must not return into the test runner. SIGKILL ends it here without running the
    // guard's destructor.
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char said[4] = {};
  ASSERT_EQ(::read(fds[0], said, sizeof said), 4);
  ::close(fds[0]);
  // The four bytes carry no terminator, hence the explicit length.
  ASSERT_EQ(std::string(said, 4), "held");

  auto refused = OperationGuard::acquire_with_backup_mode(false);
  EXPECT_FALSE(ACTIVE_DISK_OPERATION.load());
  // The start-up mend leaves the delay to the instance whose operation runs.
  auto mend = restore_pending_screen_lock_delay();

  ::kill(other, SIGKILL);
  int status = 0;
  ::waitpid(other, &status, 0);
  // The outcomes are checked only now, so a failed assertion cannot leave the other process
  // running.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Another backup, restore or verification is already running");
  EXPECT_TRUE(mend) << mend.error();
  EXPECT_TRUE(defaults.calls().empty());
  EXPECT_TRUE(std::filesystem::exists(screen_lock_record_path()));

  // The holder is dead and reaped, so its hold must have ended with it, without any cleanup of its
  // own.
  auto after = OperationGuard::acquire_with_backup_mode(false);
  EXPECT_TRUE(after) << after.error();
}

}  // namespace
}  // namespace tessary::restore
