#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tessary {
namespace {

pid_t start(std::vector<std::string> args) {
  args.insert(args.begin(), std::string(TESSARY_LIBEXEC_DIR) + "/caffeinate");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), nullptr), 0);
  return pid;
}

// The exit status once it has ended (a tool that never ends fails the test through its time-out).
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), '?' when it cannot be read.
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return '?';
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

// True once the tool sleeps in its wait (its only blocking call) and has not ended.
bool waits(pid_t pid) {
  for (;;) {
    char s = state_of(pid);
    if (s == 'S') return waitpid(pid, nullptr, WNOHANG) == 0;
    if (s != 'R' && s != 'D') return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(CaffeinateTool, EndsWhenTheWatchedProcessEnds) {
  int gate[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  pid_t watched = fork();
  if (watched == 0) {
    close(gate[1]);
    char c;
    (void)!read(gate[0], &c, 1);
    _exit(0);
  }
  close(gate[0]);
  pid_t tool = start({"-i", "-w", std::to_string(watched)});
  EXPECT_TRUE(waits(tool));
  close(gate[1]);  // the watched process ends
  EXPECT_EQ(wait_for(tool), 0);
  waitpid(watched, nullptr, 0);
}

TEST(CaffeinateTool, EndsWhenKilledAndAtOnceForAProcessThatIsGone) {
  pid_t tool = start({"-i", "-w", std::to_string(getpid())});
  EXPECT_TRUE(waits(tool));
  kill(tool, SIGKILL);
  EXPECT_EQ(wait_for(tool), 128 + SIGKILL);

  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  EXPECT_EQ(wait_for(start({"-i", "-w", std::to_string(gone)})), 0);
  EXPECT_EQ(wait_for(start({"-w"})), 1);
  EXPECT_EQ(wait_for(start({"-x"})), 1);
}

}  // namespace
}  // namespace tessary
