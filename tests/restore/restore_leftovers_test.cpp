// A restore killed while it extracts leaves its staging folder beside the target; the next restore of
// that place removes it, and only it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "archive/apple_archive.h"
#include "restore/merge.h"
#include "restore/restore_support.h"
#include "support/backup_tree.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

TEST(RestoreLeftovers, KilledWhileExtractingThenRestoredAgain) {
  TempDir t;
  write_file(t / "src/proj/file", "content");
  make_archive(t / "src/proj", t / "proj.aar");
  ASSERT_EQ(::mkdir((t / "home").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "tmp").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "home/.tessary-restore-not-ours").c_str(), 0700), 0);
  const std::string started = t / "started";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);

  // The test waits for the extraction to start, or for the child to end (the pipe's other end closes).
  const int fifo = ::open(started.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  int alive[2];
  ASSERT_EQ(::pipe2(alive, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(alive[0]);
    ::setenv("TMPDIR", (t / "tmp").c_str(), 1);
    auto fd = apple_archive::open_archive(t / "proj.aar");
    if (!fd) ::_exit(1);
    auto index = apple_archive::inspect(fd->get(), t / "proj.aar");
    if (!index) ::_exit(1);
    // The extraction tells the test it runs, then stays until its restore is killed.
    FakeTool aa{t.path(), platform::Tool::Aa,
                "echo started > '" + started + "'\nexec tail --pid=$PPID -f /dev/null"};
    (void)restore::staged_restore_named(restore::ListedArchive{t / "proj.aar", fd->get(), *index},
                                        t / "home/proj", false, "proj");
    ::_exit(0);
  }
  ::close(alive[1]);
  pollfd waits[2] = {{fifo, POLLIN, 0}, {alive[0], POLLIN, 0}};
  ASSERT_GT(::poll(waits, 2, -1), 0);
  const bool extracting = (waits[0].revents & POLLIN) != 0;
  ::close(fifo);
  ::close(alive[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(extracting);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(names_with_prefix(t / "home", ".tessary-restore").size(), 2u);

  auto r = restore::staged_restore_named(t / "proj.aar", t / "home/proj", false, "proj");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(t / "home/proj/file"), "content");
  EXPECT_EQ(names_with_prefix(t / "home", ".tessary-restore"),
            std::vector<std::string>{".tessary-restore-not-ours"});
}

}  // namespace
}  // namespace tessary::testing
