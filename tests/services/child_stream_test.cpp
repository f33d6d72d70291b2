// The streaming child and the uncancellable run: data in and out through pipes larger than their
// buffers, bounded standard error, a child that stops reading, time-outs, cancels and early drops.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "services/cancel.h"
#include "services/child_helpers.h"
#include "services/process.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using testing::FlagsCleared;
using testing::process_ends;
using testing::read_pid_file;
using testing::sh;

// With WNOHANG, waitpid gives 0 while a child still runs and a pid when it collects a zombie. Only
// -1 with ECHILD means that this process has no child left in either state, so an uncollected
// child fails the check.
bool no_children() {
  int status = 0;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Reads until read() returns 0, the end of the output. A failed read is passed on at once and the
// bytes collected so far are dropped, so callers get either the whole output or an error.
IoResult<std::string> drain(ChildStream& s) {
  std::string all;
  std::vector<char> buf(7000);
  for (;;) {
    size_t n = TRY(s.read(buf));
    if (n == 0) return all;
    all.append(buf.data(), n);
  }
}

// The i / 251 term keeps the bytes from repeating every 256 positions, so a lost or swapped block
// shows up. Index 0 gives 0, while index 256 gives 1792 + 1 = 1793, which is 1 as a byte.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

TEST(ChildStream, PassesInputThroughAndKeepsOnlyTheHeadOfStderr) {
  const auto input = pattern(3 << 20);  // more than both pipe buffers
  ChildStream::Options options;
  options.input = input;
  options.stderr_keep = 10;
  // The 200000 bytes on standard error come first and exceed a pipe's usual 64 KiB. cat starts
  // only when they have been taken, so the stream must go on draining after the 10 bytes it keeps.
  auto s =
      ChildStream::start(sh("head -c 200000 /dev/zero | tr '\\0' e >&2; cat; exit 3"), std::move(options));
  ASSERT_TRUE(s) << s.error().text;
  auto out = drain(*s);
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(*out, std::string(input.begin(), input.end()));
  auto ended = s->finish();
  ASSERT_TRUE(ended) << ended.error().text;
  // A non-zero exit is a normal outcome: finish() succeeds and carries the status.
  EXPECT_EQ(ended->status, ExitStatus::exited(3));
  EXPECT_EQ(ended->stderr_bytes, "eeeeeeeeee");
  EXPECT_TRUE(no_children());
}

// Input from a reader, taken as the child reads it: all of it passes through, and a reader that fails
// ends the input there; the input thread has let go of the reader once the stream is dropped.
TEST(ChildStream, ReaderInputIsPassedOnAsTheChildTakesIt) {
  // Hands out at most 65536 bytes a call and fails once stop_at is reached. That holds for stop_at
  // equal to the data size as well: the call after the last byte fails instead of returning 0.
  struct Pieces final : Reader {
    std::vector<uint8_t> data;
    size_t at = 0, stop_at;
    size_t calls = 0;
    Pieces(std::vector<uint8_t> d, size_t stop) : data(std::move(d)), stop_at(stop) {}
    IoResult<size_t> read(std::span<char> buf) override {
      ++calls;
      if (at >= stop_at) return std::unexpected(IoError::custom(IoErrorKind::Other, "stopped"));
      const size_t n = std::min({buf.size(), data.size() - at, stop_at - at, size_t{65536}});
      std::memcpy(buf.data(), data.data() + at, n);
      at += n;
      return n;
    }
  };
  const auto input = pattern(3 << 20);
  // stop_at is the offset where the reader fails, out the number of bytes the child should print.
  // The last script prints 5 bytes and swallows the rest, so the reader is still used up to
  // stop_at.
  struct Case {
    const char* script;
    size_t stop_at;
    size_t out;
  } cases[] = {{"cat", input.size(), input.size()},
               {"cat", 1 << 20, 1 << 20},
               {"head -c 5; cat >/dev/null", input.size(), 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto source = std::make_shared<Pieces>(input, c.stop_at);
    ChildStream::Options options;
    options.reader_input = source;
    auto s = ChildStream::start(sh(c.script), std::move(options));
    ASSERT_TRUE(s) << s.error().text;
    auto out = drain(*s);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_TRUE(*out == std::string(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(c.out)));
    ASSERT_TRUE(s->finish());
    s = std::unexpected(IoError::custom(IoErrorKind::Other, "dropped"));  // the input thread is joined
    // A count of 1 means that only the test's pointer is left, so no other owner can be changing
    // the reader when the next line looks at it.
    EXPECT_EQ(source.use_count(), 1);
    EXPECT_EQ(source->at, c.stop_at);
  }
}

// A child that writes its error and exits at once: the text is in the outcome on every run, however the
// collector thread was scheduled.
TEST(ChildStream, StderrWrittenJustBeforeTheExitIsKept) {
  for (int run = 0; run < 200; ++run) {
    ChildStream::Options options;
    options.stderr_keep = 100;
    auto s = ChildStream::start(sh("echo 'src: refused' >&2; exit 1"), std::move(options));
    ASSERT_TRUE(s) << s.error().text;
    auto out = drain(*s);
    ASSERT_TRUE(out) << out.error().text;
    auto ended = s->finish();
    ASSERT_TRUE(ended) << ended.error().text;
    ASSERT_EQ(ended->stderr_bytes, "src: refused\n") << "run " << run;
  }
}

// The test process keeps SIGPIPE at its default: a write to the closed pipe outside the writer's
// held signal would end it.
TEST(ChildStream, AChildThatStopsReadingItsInputEndsNormally) {
  ChildStream::Options options;
  // 8 MiB do not fit into a pipe of the usual size, so input is still waiting to be written when
  // the shell exits and the read end closes.
  options.input = pattern(8 << 20);
  auto s = ChildStream::start(sh("head -c 5 >/dev/null; echo done"), std::move(options));
  ASSERT_TRUE(s);
  auto out = drain(*s);
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(*out, "done\n");
  auto ended = s->finish();
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_TRUE(ended->status.success());
}

TEST(ChildStream, AMissingProgramGivesTheSystemError) {
  // The failed exec is reported by start() itself, not as an exit status from finish().
  auto s = ChildStream::start(Command("/nonexistent/tool"), {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(s.error().text, "No such file or directory (os error 2)");
}

TEST(ChildStream, TimesOutInReadAndInFinishAndDroppingStopsTheGroup) {
  testing::TempDir dir;
  testing::FakeClock clock;
  struct Case {
    const char* name;
    std::string script;  // leaves the grandchild's pid in dir/pid
    bool read_first;     // the output ends before the hang
  };
  // In the first case the sleeping grandchild holds the output open, so the hang is met in read().
  // In the second, exec >&- closes the output before sleep starts, so read() reports the end and
  // finish() is the call that waits.
  const Case cases[] = {
      {"silent", "sleep 1000 & echo $! > '" + dir / "pid" + "'; wait", false},
      {"closed output", "exec >&-; sleep 1000 & echo $! > '" + dir / "pid" + "'; wait", true},
  };
  for (const auto& c : cases) {
    // Without this, read_pid_file could return the pid left by the previous case.
    std::filesystem::remove(dir / "pid");
    ChildStream::Options options;
    options.timeout = 2s;
    auto s = ChildStream::start(sh(c.script), std::move(options));
    ASSERT_TRUE(s) << c.name;
    const pid_t grandchild = read_pid_file(dir / "pid");
    IoError error;
    std::jthread reader([&] {
      auto out = drain(*s);
      if (!out) {
        error = out.error();
        return;
      }
      auto ended = s->finish();
      if (!ended) error = ended.error();
    });
    // The advance has to come after the deadline was taken. A deadline computed later would lie 2
    // s beyond the halted clock, and the join below would hang.
    ASSERT_TRUE(clock.await_reads(2)) << c.name;
    clock.advance(2s);
    reader.join();
    EXPECT_EQ(error.kind, IoErrorKind::TimedOut) << c.name;
    EXPECT_EQ(error.text, "Command timed out after 2.0s") << c.name;
    // Assigning an error destroys the ChildStream held in s. The process checked next is a
    // grandchild, so stopping the shell alone would not be enough.
    s = std::unexpected(IoError{});
    EXPECT_TRUE(process_ends(grandchild)) << c.name;
    EXPECT_TRUE(no_children()) << c.name;
  }
}

TEST(ChildStream, StopsAtACancelUnlessTheThreadIgnoresTheFlags) {
  FlagsCleared cleanup;
  // The flag stays set for the whole test. The first stream gets through only because the guard
  // lives in its block; the second, started after the block, is stopped by the same flag.
  BACKUP_CANCELLED = true;
  {
    IgnoreCancelFlags ignored;
    auto s = ChildStream::start(sh("echo ok"), {});
    ASSERT_TRUE(s);
    auto out = drain(*s);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(*out, "ok\n");
  }
  auto s = ChildStream::start(sh("exec sleep 1000"), {});
  ASSERT_TRUE(s);
  auto out = drain(*s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "Backup abgebrochen");
  // The pid is taken now because the next line destroys the stream.
  const pid_t pid = s->pid();
  s = std::unexpected(IoError{});
  EXPECT_TRUE(process_ends(pid));
  EXPECT_TRUE(no_children());
}

TEST(RunUncancellable, RunsDespiteTheFlagsAndStopsOnlyAtTheTimeOut) {
  FlagsCleared cleanup;
  BACKUP_CANCELLED = true;
  VERIFY_CANCELLED = true;
  // read fails at the end of input, so this output shows that the child finds its standard input
  // empty.
  auto done = run_uncancellable(sh("read line || echo empty input"), 30s);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->stdout_bytes, "empty input\n");

  testing::FakeClock clock;
  IoResult<ChildOutput> hung = std::unexpected(IoError{});
  std::jthread runner([&] { hung = run_uncancellable(sh("exec sleep 1000"), 5s); });
  ASSERT_TRUE(clock.await_reads(2));
  clock.advance(5s);
  // hung is written by the thread, so it may be read only after the join.
  runner.join();
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(hung.error().text, "Command timed out after 5.0s");

  auto missing = run_uncancellable(Command("/nonexistent/tool"), 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().err, ENOENT);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tessary
