// Throttled copies, reads, syncs and tree removals, and the child governor's pause and resume.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/mounts.h"
#include "services/cancel.h"
#include "services/child_helpers.h"
#include "services/throttle.h"
#include "services/work_progress.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::FlagsCleared;

// Activates the throttle (5000 MB/s: never in the way) or gentle syncing on dir's device.
throttle::Guard activate_on(const std::string& dir, uint32_t mb_per_s, bool gentle = false) {
  auto mount = platform::mount_id_of(dir);
  EXPECT_TRUE(mount);
  // Takes the mount id directly. The sync test passes a rate of 0 with gentle set, which turns on
  // gentle syncing alone.
  auto guard = throttle::activate_mount(*mount, mb_per_s, gentle);
  EXPECT_TRUE(guard) << guard.error();
  return std::move(*guard);
}

// Repeats the letters a to w. As 23 shares no factor with a power of two, a block copied to the
// wrong place shows up: shifted by 65536 bytes, the pattern is 9 letters off.
std::string content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// A tree with nested folders, an empty folder and links that point out of it.
void make_tree(const std::string& root, const std::string& outside) {
  testing::write_file(root + "/a.txt", "a");
  testing::write_file(root + "/sub/deeper/b.bin", content(10000));
  fs::create_directories(root + "/empty");
  // Both links lead outside the tree, so a removal that followed them would reach files it must
  // leave alone. A link can be made even when its target does not exist.
  fs::create_directory_symlink(outside, root + "/sub/link-to-dir");
  fs::create_symlink(outside + "/keep.txt", root + "/link-to-file");
}

// Runs every case below twice, without a throttle and with one, so that both ways must give the
// same results.
class ThrottleModes : public ::testing::TestWithParam<uint32_t> {
 protected:
  // 0: the throttle is inactive; otherwise its rate in MB/s.
  std::optional<throttle::Guard> guard_;
  testing::TempDir dir_;
  void SetUp() override {
    if (GetParam() > 0) guard_ = activate_on(dir_.path(), GetParam());
  }
};

TEST_P(ThrottleModes, CopyCarriesContentsAndPermissionBits) {
  // The length is odd, so blocks of any larger power of two never fit evenly and the copy has to
  // handle a short last block.
  std::string data = content(3 * 1048576 + 17);
  testing::write_file(dir_ / "src", data);
  ASSERT_EQ(chmod((dir_ / "src").c_str(), 0640), 0);
  // The destination already exists with other text, so the copy must replace it rather than append
  // or refuse.
  testing::write_file(dir_ / "dst", "old and longer than nothing");
  auto n = throttle::copy_file(dir_ / "src", dir_ / "dst");
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(*n, data.size());
  // Compared as a boolean, so a mismatch does not print three megabytes.
  EXPECT_TRUE(testing::read_file(dir_ / "dst") == data);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "dst").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_P(ThrottleModes, CopyRefusesMissingAndNonRegularSources) {
  auto missing = throttle::copy_file(dir_ / "none", dir_ / "dst");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  fs::create_directory(dir_ / "folder");
  // On Linux a folder can be opened for reading, so the source's type has to be checked. This must
  // happen before the destination is created, or an empty dst2 would be left.
  EXPECT_FALSE(throttle::copy_file(dir_ / "folder", dir_ / "dst2"));
  EXPECT_FALSE(fs::exists(dir_ / "dst2"));
}

TEST_P(ThrottleModes, RemovalTakesTheTreeAndNeverFollowsLinks) {
  testing::TempDir outside;
  testing::write_file(outside / "keep.txt", "keep");
  make_tree(dir_ / "tree", outside.path());
  ASSERT_TRUE(throttle::remove_dir_all(dir_ / "tree"));
  // symlink_status does not follow links, so a leftover link would count as existing even with its
  // target gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "tree")));
  EXPECT_EQ(testing::read_file(outside / "keep.txt"), "keep");
}

// Here the given path is itself a link to a folder: the link goes, and the folder behind it keeps
// its contents.
TEST_P(ThrottleModes, RemovalOfALinkRemovesOnlyTheLink) {
  testing::TempDir outside;
  testing::write_file(outside / "keep.txt", "keep");
  fs::create_directory_symlink(outside.path(), dir_ / "link");
  ASSERT_TRUE(throttle::remove_dir_all(dir_ / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
  EXPECT_EQ(testing::read_file(outside / "keep.txt"), "keep");
}

// Unlike std::filesystem::remove_all, which counts a missing path as zero removals, this reports
// an error the caller can recognise.
TEST_P(ThrottleModes, RemovalOfAMissingPathIsNotFound) {
  auto r = throttle::remove_dir_all(dir_ / "never-there");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().not_found());
}

// Cancellation fails acquire and the throttled reader, but a removal must ignore both flags, or it
// would leave half a tree.
TEST_P(ThrottleModes, RemovalRunsToItsEndDespiteCancellation) {
  FlagsCleared cleanup;
  testing::TempDir outside;
  make_tree(dir_ / "tree", outside.path());
  BACKUP_CANCELLED = true;
  VERIFY_CANCELLED = true;
  ASSERT_TRUE(throttle::remove_dir_all(dir_ / "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "tree")));
}

TEST_P(ThrottleModes, RemovalReportsWhatItCouldNotRemove) {
  testing::write_file(dir_ / "tree/free.txt", "x");
  testing::write_file(dir_ / "tree/locked/stuck.txt", "x");
  // The immutable flag stops even root from deleting the file, which permission bits would not.
  // Setting it takes privileges and file system support, hence the skip. The / binds tighter than
  // +, so the path is put together first.
  if (std::system(("chattr +i '" + dir_ / "tree/locked/stuck.txt" + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "the file system holds no immutable flag";
  auto r = throttle::remove_dir_all(dir_ / "tree");
  // Cleared before the assertions, since a failing ASSERT returns at once and would leave a file
  // that cannot be deleted.
  std::system(("chattr -i '" + dir_ / "tree/locked/stuck.txt" + "'").c_str());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().permission_denied()) << r.error().text;
  // One entry that cannot be removed does not end the work: the rest still goes, and the error is
  // returned afterwards.
  EXPECT_FALSE(fs::exists(dir_ / "tree/free.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "tree/locked/stuck.txt"));
}

INSTANTIATE_TEST_SUITE_P(InactiveAndThrottled, ThrottleModes, ::testing::Values(0u, 5000u));

TEST(ThrottledReader, ReadsTheFileAndStopsOnCancellation) {
  FlagsCleared cleanup;
  testing::TempDir dir;
  auto guard = activate_on(dir.path(), 5000);
  std::string data = content(200000);
  testing::write_file(dir / "f", data);
  throttle::ThrottledReader reader(platform::UniqueFd(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC)),
                                   throttle::limiter_for(dir.path()));
  std::string got, buf(65536, '\0');
  for (;;) {
    auto n = reader.read(buf);
    ASSERT_TRUE(n) << n.error().text;
    if (*n == 0) break;
    got.append(buf.data(), *n);
    // Full reads of 65536 bytes stop the loop after two, at 131072 of 200000. Data is then still
    // left, so the failure below cannot be mistaken for the end of the file.
    if (got.size() > 100000) break;
  }
  BACKUP_CANCELLED = true;
  auto r = reader.read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Vorgang abgebrochen");
  // Only a prefix can match, because reading was broken off.
  EXPECT_TRUE(data.starts_with(got));
}

TEST(ThrottleSync, SyncsFilesInEitherMode) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "data");
  platform::UniqueFd fd(open((dir / "f").c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_TRUE(throttle::sync_file(fd.get(), dir / "f"));
  auto guard = activate_on(dir.path(), 0, true);
  EXPECT_TRUE(throttle::sync_file(fd.get(), dir / "f"));
  // The path is valid and gentle syncing is active, yet the bad descriptor must still be reported.
  // So it is the descriptor that gets synced.
  auto bad = throttle::sync_file(-1, dir / "f");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().err, EBADF);
}

// Starts the program as leader of a new process group, whose id equals its pid. The governor stops
// a whole group; without this, the child would share the test's own group.
pid_t spawn_group_leader(const char* program, const char* arg) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Without this flag the group set in the next line has no effect.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(arg), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program, nullptr, &attr, argv, environ), 0);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// A sleeping child in its own group on a target throttled to 1 MB/s, with a governor for dir/out.
class GovernedChild : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the governor, which is created only for a target with an active throttle.
    guard_ = activate_on(dir_.path(), 1);
    pid_ = spawn_group_leader("/bin/sleep", "30");
    governor_ = throttle::ChildGovernor::create(dir_ / "out");
    ASSERT_TRUE(governor_);
    governor_->set_pid(pid_);
  }
  void TearDown() override {
    // SIGKILL also ends a stopped process, and waitpid then clears away the zombie.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Declared first, so it is in place before the guard and governor are made and outlasts both.
  testing::FakeClock clock_;  // the bucket and the pauses are measured on it
  testing::TempDir dir_;
  throttle::Guard guard_;
  pid_t pid_ = -1;
  std::optional<throttle::ChildGovernor> governor_;
};

TEST_F(GovernedChild, StopsTheGroupWhileInDebtAndContinuesItWhenDropped) {
  // The output file does not exist yet, which a tick must take as nothing written.
  governor_->tick();
  EXPECT_FALSE(governor_->paused()) << "nothing written yet";
  // Two million bytes at 1 MB/s are about two seconds of debt, and the clock stands still, so the
  // pause cannot end by itself.
  testing::write_file(dir_ / "out", content(2'000'000));
  governor_->tick();
  EXPECT_TRUE(governor_->paused());
  // A signal takes effect with some delay, so the process state is polled: T is stopped, S is
  // sleeping.
  EXPECT_TRUE(testing::wait_for_state(pid_, 'T'));
  clock_.advance(30ms);
  // The pause still under way counts already.
  EXPECT_EQ(governor_->paused_time(), 30ms);
  governor_.reset();
  EXPECT_TRUE(testing::wait_for_state(pid_, 'S')) << "a dropped governor must not leave the child stopped";
}

TEST_F(GovernedChild, ResumesOnceTheDebtIsPaid) {
  testing::write_file(dir_ / "out", content(100'000));  // 0.1 s at 1 MB/s
  governor_->tick();
  ASSERT_TRUE(governor_->paused());
  // The file no longer grows, so later ticks add no debt. The bound turns a governor that never
  // resumes into a failure instead of a hang.
  for (int i = 0; i < 100 && governor_->paused(); ++i) {
    clock_.advance(20ms);
    governor_->tick();
  }
  EXPECT_FALSE(governor_->paused());
  // Five steps of 20 ms pay off the debt; a sixth would mean that the child was held too long.
  EXPECT_EQ(governor_->paused_time(), 100ms);
  EXPECT_TRUE(testing::wait_for_state(pid_, 'S'));
}

TEST(ThrottleGovernor, ReportsTheWrittenAmountEveryHalfSecond) {
  testing::TempDir dir;
  testing::FakeClock clock;
  auto guard = activate_on(dir.path(), 7);
  std::vector<std::string> lines;
  std::mutex m;
  // The mutex is needed because the session's heartbeat thread may call the sink too. The lines
  // and the mutex are declared before the session, so they outlive it.
  auto session = work_progress::Session::with_sink([&](const std::string& line, bool) {
    std::lock_guard lock(m);
    lines.push_back(line);
  });
  auto governor = throttle::ChildGovernor::create(dir / "out");
  ASSERT_TRUE(governor);
  testing::write_file(dir / "out", content(1572864));
  governor->tick();
  clock.advance(499ms);
  governor->tick();
  {
    std::lock_guard lock(m);
    for (const auto& l : lines) EXPECT_EQ(l.find("geschrieben"), std::string::npos) << l;
  }
  // Completes the half second: at 499 ms nothing was reported, at exactly 500 ms the next tick
  // must report.
  clock.advance(1ms);
  governor->tick();
  std::lock_guard lock(m);
  ASSERT_FALSE(lines.empty());
  // 1572864 bytes are 1.5 MiB; the amount written is given in binary units.
  EXPECT_NE(lines.back().find(" · 1.5 MiB geschrieben · gedrosselt auf 7 MB/s"), std::string::npos)
      << lines.back();
}

}  // namespace
}  // namespace tessary
