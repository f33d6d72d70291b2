// hash_file (throttled, cancellable SHA-256) and the scratch-folder guard that removes resisting trees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "archive/archive_digest.h"
#include "archive/readback_dir.h"
#include "common/sha256.h"
#include "platform/file_flags.h"
#include "platform/mounts.h"
#include "services/cancel.h"
#include "services/throttle.h"
#include "services/work_progress.h"
#include "support/as_nobody.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using testing::TempDir;
using testing::write_file;

// Member order matters: the clock is stilled before the session starts, and lines must exist
// before the sink copies it. The sink holds its own share of the vector, so it stays valid
// independently of this struct.
struct LogLines {
  testing::StillProgressClock still;  // no heartbeat line and "0:00 min", however slow the machine
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  work_progress::Session session =
      work_progress::Session::with_sink([l = lines](const std::string& line, bool log) {
        // Keeps only lines marked for the log; other progress output is ignored.
        if (log) l->push_back(line);
      });
  [[nodiscard]] int count_prefix(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : *lines) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
  [[nodiscard]] bool any_contains(const std::string& s) const {
    for (const auto& l : *lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};

// ASSERT cannot be used in a function that returns a value. A failed lookup is therefore recorded
// as a test failure and 0 is returned.
uint64_t device_of(const std::string& path) {
  auto mount = platform::mount_id_of(path);
  EXPECT_TRUE(mount);
  return mount.value_or(0);
}

TEST(HashFile, DigestsAndErrors) {
  TempDir dir;
  LogLines log;
  EXPECT_EQ(hash_file(write_file(dir / "empty", "")), sha256_hex(""));
  // Makes 3,145,745 bytes, 17 more than three whole mebibytes, so the file does not end on a round
  // boundary.
  std::string big(3 * 1048576 + 17, 'z');
  EXPECT_EQ(hash_file(write_file(dir / "big", big)), sha256_hex(big));
  // One line for each of the two digests so far, the empty file included.
  EXPECT_EQ(log.count_prefix("Archiv-Prüfsumme berechnen"), 2);

  auto missing = hash_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto folder = hash_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), dir.path() + ": is a folder");

  // Cleared again before the first ASSERT, so a failing check cannot leave the flag set for later
  // tests.
  VERIFY_CANCELLED = true;
  auto cancelled = hash_file(dir / "big");
  VERIFY_CANCELLED = false;
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Vorgang abgebrochen");
}

TEST(HashFile, ThrottledOnTheTargetDeviceAndCancellable) {
  using namespace std::chrono;
  TempDir dir;
  const std::string file = write_file(dir / "f", std::string(1500000, 'a'));
  testing::FakeClock clock;
  // The limit applies while guard lives, which covers both halves of the test.
  auto guard = throttle::activate_mount(device_of(dir.path()), 3, false);
  ASSERT_TRUE(guard) << guard.error();
  // 1.5 MB at 3 MB/s with an empty bucket: at least half a second of clock time.
  auto t0 = clock.now();
  clock::Instant done_at;
  {
    std::stop_source finished;
    // Hashing runs on its own thread because it waits on the fake clock, which this thread has to
    // move. The block joins the hasher, so done_at is complete before it is read.
    std::jthread hasher([&] {
      EXPECT_EQ(hash_file(file), sha256_hex(std::string(1500000, 'a')));
      done_at = clock.now();
      finished.request_stop();
    });
    clock.run_waits(finished.get_token());
  }
  // 1,500,000 bytes at 3,000,000 per second take 500 ms; the bound of 450 ms leaves some
  // tolerance.
  EXPECT_GE(done_at - t0, milliseconds(450));

  // 10 s of clock time unless cancelled; the flag is set while a read waits, then one slice passes.
  const std::string big = write_file(dir / "g", std::string(30000000, 'b'));
  std::jthread cancel([&] {
    clock.await_waiters(1);
    BACKUP_CANCELLED = true;
    clock.advance(milliseconds(50));
  });
  // Still read in time: the clock moves only after hash_file has begun to wait.
  t0 = clock.now();
  auto r = hash_file(big);
  // Joined before the flag is cleared, so the thread cannot set it again afterwards.
  cancel.join();
  BACKUP_CANCELLED = false;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Vorgang abgebrochen");
  // Exactly the one slice: once the flag is seen, no further throttle wait may follow.
  EXPECT_EQ(clock.now() - t0, milliseconds(50));
}

TEST(ReadbackDir, EmptyFolderIsRemovedInItsPhase) {
  TempDir dir;
  LogLines log;
  std::string path;
  {
    auto made = restore::PrivateDir::create(dir.path(), "readback");
    ASSERT_TRUE(made) << made.error();
    ReadbackDir guard(std::move(*made));
    path = guard.path();
    // Destroyed first, as it was declared last. The emptied guard must then do nothing, which the
    // count of 1 below confirms.
    ReadbackDir moved(std::move(guard));  // only the last owner removes
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  // Compares whole lines, so the longer line that also names the folder is not counted.
  EXPECT_EQ(std::count(log.lines->begin(), log.lines->end(), "Temporäre Rücklesedaten aufräumen · 0:00 min"),
            1);
  EXPECT_TRUE(log.any_contains("Temporäre Rücklesedaten aufräumen · 0:00 min · Ordner: " + path));
}

TEST(ReadbackDir, ImmutableFileIsClearedAndLinkTargetLeftAlone) {
  TempDir dir;
  const std::string outside = write_file(dir / "outside", "keep");
  // A known mode on the target reveals whether the cleanup changed permissions through the link.
  ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
  std::string path;
  {
    auto made = restore::PrivateDir::create(dir.path(), "readback");
    ASSERT_TRUE(made);
    ReadbackDir guard(std::move(*made));
    path = guard.path();
    const std::string locked = write_file(path + "/sub/locked", "x");
    // An immutable file cannot be deleted until the flag is cleared, so a plain removal would
    // leave the tree in place.
    ASSERT_TRUE(platform::write_flags(locked, platform::kUfImmutable));
    ASSERT_EQ(::symlink(outside.c_str(), (path + "/link").c_str()), 0);
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testing::read_file(outside), "keep");
}

TEST(ReadbackDir, ClosedSubfolderIsOpenedAndRemovedAsUnprivilegedUser) {
  TempDir dir;
  // The unprivileged user must be able to create the scratch folder in here.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  // Root ignores permission bits, so a folder with mode 0 blocks nothing unless the user is
  // changed. The outcome is returned as text and checked outside.
  auto result = testing::as_nobody([&]() -> std::string {
    std::string path;
    {
      auto made = restore::PrivateDir::create(dir.path(), "readback");
      if (!made) return made.error();
      ReadbackDir guard(std::move(*made));
      path = guard.path();
      write_file(path + "/closed/file", "x");
      if (::chmod((path + "/closed").c_str(), 0) != 0) return "chmod failed";
      // A plain removal cannot reach into the closed folder.
      if (throttle::remove_dir_all(path)) return "plain removal unexpectedly succeeded";
    }
    // Evaluated after the block, when the guard has already done its removal.
    return ::access(path.c_str(), F_OK) == 0 ? "still there" : "removed";
  });
  EXPECT_EQ(result, "removed");
}

}  // namespace
}  // namespace tessary
