// Input, output capture and line forwarding of the child-process runner, and concurrent runs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <set>
#include <sstream>
#include <thread>

#include "services/child_helpers.h"
#include "services/process.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using testing::sh;

// Serves bytes from memory, then optionally fails.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string data, std::optional<int> fail_errno = std::nullopt)
      : data_(std::move(data)), fail_(fail_errno) {}
  // Hands out all the data first. After that every call returns the same end: the error if one was
  // given, otherwise 0 for end of input.
  IoResult<size_t> read(std::span<char> buf) override {
    if (pos_ == data_.size()) {
      if (fail_) return std::unexpected(IoError::from_errno(*fail_));
      return 0;
    }
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  std::optional<int> fail_;
};

ChildOptions with_input(std::string data, std::optional<int> fail = std::nullopt) {
  ChildOptions o;
  o.input = std::make_unique<MemoryReader>(std::move(data), fail);
  return o;
}

// Byte i is i * 31 + i / 251, cut to eight bits. The second term breaks the period of 256: byte 0
// is 0 but byte 256 is 1, so a lost or repeated block shows. A shorter pattern is a prefix of a
// longer one, which the head test relies on.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 251);
  return s;
}

TEST(RunInput, FeedsTheWholeSourceAndClosesIt) {
  // 3 MiB is far more than a pipe holds, so the runner must write input and read output in turns;
  // otherwise it and cat would block each other. cat ends only when its input is closed, so a
  // successful end proves the closing too.
  std::string data = pattern(3 << 20);
  auto r = run_child(Command("/bin/cat"), 30s, nullptr, "", "", 1, with_input(data));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->stdout_bytes.size(), data.size());
  // Compared as a bool so that a mismatch does not print megabytes of bytes.
  EXPECT_TRUE(r->stdout_bytes == data);
}

TEST(RunInput, ChildThatStopsReadingIsNoErrorEvenWithDefaultSigpipe) {
  // With SIGPIPE at its default a write to the abandoned pipe would end this test process.
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  // head exits after 10 bytes with most of the 8 MiB unsent, so the runner's write finds no
  // reader. That must count as a normal end of feeding.
  auto r = run_child(Command("/usr/bin/head", {"-c", "10"}), 30s, nullptr, "", "", 1,
                     with_input(pattern(8 << 20)));
  // Restored before the first ASSERT, which could leave the test early.
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->stdout_bytes, pattern(10));
}

TEST(RunInput, FailingSourceIsReportedAfterANormalEnd) {
  // The source gives seven bytes and then EIO. cat itself can end well, but the run is still an
  // error because its input was incomplete.
  auto r = run_child(Command("/bin/cat"), 30s, nullptr, "", "", 1, with_input("partial", EIO));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Eingabedaten konnten nicht gelesen werden: Input/output error (os error 5)");
}

TEST(RunInput, WithoutSourceTheChildInheritsStandardInput) {
  // The test's own standard input is whatever ctest gives; the child must see the same file.
  auto r = run_with_timeout(sh("readlink /proc/$$/fd/0"), 10s);
  ASSERT_TRUE(r) << r.error();
  char own[4096];
  ssize_t n = readlink("/proc/self/fd/0", own, sizeof own);
  ASSERT_GT(n, 0);
  // readlink() does not terminate its result, hence the explicit length. The line end comes from
  // the readlink command in the child.
  EXPECT_EQ(r->stdout_bytes, std::string(own, static_cast<size_t>(n)) + "\n");
}

TEST(RunOutput, WaitsForADescendantThatStillWritesAfterTheChildExited) {
  // The background subshell keeps the output pipe open after the shell has exited with 4. The
  // status comes from the shell, while the capture goes on to the end of the pipe.
  auto r = run_with_timeout(sh("(sleep 0.2; echo late) & echo early; exit 4"), 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, ExitStatus::exited(4));
  EXPECT_EQ(r->stdout_bytes, "early\nlate\n");
}

TEST(RunOutput, CapturesLargeOutputOfBothStreams) {
  // Both amounts exceed a pipe's capacity. Reading standard output to its end first would hang,
  // since the child would be stuck writing to the full error pipe.
  auto r = run_with_timeout(sh("head -c 2000000 /dev/zero; head -c 1500000 /dev/zero >&2"), 30s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_bytes.size(), 2000000u);
  EXPECT_EQ(r->stderr_bytes.size(), 1500000u);
}

TEST(RunForwarding, SendsLinesWithoutLineEndsAndKeepsTheCaptureExact) {
  auto sink = testing::make_recording_sink();
  auto r =
      run_child(sh("printf 'a\\r\\nb\\n\\nbad \\377\\r\\r\\nlast'"), 10s, sink, "restore-log", "🍺 ", 1, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_bytes, "a\r\nb\n\nbad \xff\r\r\nlast");
  // All carriage returns before a line end are dropped, an empty line leaves just the prefix, the
  // invalid byte becomes U+FFFD, and the unterminated last line is still sent.
  EXPECT_EQ(sink->texts("restore-log"),
            (std::vector<std::string>{"🍺 a", "🍺 b", "🍺 ", "🍺 bad \xEF\xBF\xBD", "🍺 last"}));
}

TEST(RunForwarding, EmitsEveryNthLineOfEachStream) {
  struct Case {
    uint32_t every;
    std::vector<std::string> lines;
  } cases[] = {
      {0, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
      {1, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
      {5, {"5", "10"}},
      {10, {"10"}},
  };
  for (const auto& c : cases) {
    auto sink = testing::make_recording_sink();
    auto r = run_child(sh("seq 1 12; seq 1 3 >&2"), 10s, sink, "log", "", c.every, {});
    ASSERT_TRUE(r) << r.error();
    auto texts = sink->texts("log");
    std::vector<std::string> expected = c.lines;
    // Each stream has its own count: with 5, the three error lines never reach a fifth. A common
    // count would reach 15 and send a third line.
    if (c.every <= 1) expected.insert(expected.end(), {"1", "2", "3"});
    // The two streams may interleave in any order, and "1" to "3" can occur twice, so the
    // comparison ignores order but keeps duplicates.
    std::multiset<std::string> got(texts.begin(), texts.end()), want(expected.begin(), expected.end());
    EXPECT_EQ(got, want) << "every " << c.every;
  }
}

TEST(RunForwarding, LineLongerThanTheReadBufferIsOneEvent) {
  auto sink = testing::make_recording_sink();
  auto r =
      run_child(sh("head -c 300000 /dev/zero | tr '\\0' x; echo; echo next"), 10s, sink, "log", ">", 1, {});
  ASSERT_TRUE(r) << r.error();
  auto texts = sink->texts("log");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], ">" + std::string(300000, 'x'));
  EXPECT_EQ(texts[1], ">next");
}

// Collects what a child may see legitimately: the standard streams and whatever this process
// already held without close-on-exec. The descriptor of the listing itself is close-on-exec and
// stays out.
std::set<std::string> inheritable_fds() {
  std::set<std::string> fds{"0", "1", "2"};
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    int flags = fcntl(std::stoi(name), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(name);
  }
  closedir(d);
  return fds;
}

TEST(RunConcurrency, RunsDoNotInheritEachOthersPipes) {
  // Taken before the slow run starts; later, a pipe leaked by that run would be counted as
  // allowed.
  std::set<std::string> allowed = inheritable_fds();
  testing::TempDir dir;
  std::atomic<bool> slow_done{false};
  // Ends only when the test kills it.
  std::jthread slow([&] {
    (void)run_with_timeout(testing::sh("echo $$ > '" + dir / "pid" + "'; exec sleep 30"), 60s);
    slow_done = true;
  });
  // Once the pid file is written the slow child is running, so its pipes exist when ls starts.
  // exec keeps the pid, so the later kill hits the sleep itself.
  pid_t slow_pid = testing::read_pid_file(dir / "pid");
  // ls opens one descriptor of its own for the listing.
  auto r = run_with_timeout(Command("/bin/ls", {"/proc/self/fd"}), 10s);
  EXPECT_FALSE(slow_done) << "the short run must not wait for the long one";
  // Done before the ASSERT, since leaving the test joins the slow thread and would otherwise wait
  // for the sleep. A pid of 0 would signal the test's own process group.
  if (slow_pid > 0) ::kill(slow_pid, SIGKILL);
  ASSERT_TRUE(r) << r.error();
  std::istringstream in(r->stdout_bytes);
  std::vector<std::string> extra;
  for (std::string fd; in >> fd;)
    if (!allowed.contains(fd)) extra.push_back(fd);
  EXPECT_LE(extra.size(), 1u) << r->stdout_bytes;
}

TEST(RunConcurrency, ManyParallelRunsEachGetTheirOwnOutput) {
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 8; ++i) {
        // Unique for each run, for example 203 for thread 2 and pass 3, so output that reaches the
        // wrong run is noticed.
        std::string word = std::to_string(t * 100 + i);
        auto r = run_with_timeout(Command("/bin/echo", {word}), 10s);
        if (!r || r->stdout_bytes != word + "\n") ++wrong;
      }
    });
  }
  // Destroying the threads joins them, so the counter is final when it is read.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tessary
