// The archive tool wrapper: the source selections, the staging of a link source, the live raw stream (its
// end, failures, cancellation and the stop of the tool's group) and the LZFSE creation with its
// locked-screen retry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "archive/apple_archive.h"
#include "common/c_path.h"
#include "platform/link_copy.h"
#include "platform/screen_lock.h"
#include "platform/temp_dir.h"
#include "services/cancel.h"
#include "services/child_helpers.h"
#include "support/fake_clock.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using apple_archive::RawSource;
using Args = std::vector<std::string>;

// This is the tail shared by the commands checked below. Whole argument vectors are compared, so
// both the values and their order matter.
const Args kTail = {
    "-include-field", "attr,xat,acl,sh2", "-exclude-field", "uid,gid", "-exclude-type", "s", "-x"};

// Takes the head by value, so the caller's vector stays unchanged. {"archive", "-D", d} with "raw"
// becomes archive -D d -a raw, followed by kTail.
Args with_tail(Args head, const std::string& algorithm) {
  head.push_back("-a");
  head.push_back(algorithm);
  head.insert(head.end(), kTail.begin(), kTail.end());
  return head;
}

// Reads to the end; the error text of a failed read, or the bytes.
Result<std::string> drain(RawSource& s, size_t chunk = 7) {
  std::string out;
  // The default chunk of 7 is small on purpose of coverage: the 23 bytes "AA01 raw bytes and more"
  // need at least four reads, so joining partial reads is tested too.
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = s.read(buf);
    // Bytes collected before the failure are dropped, so a test sees either the whole output or
    // only the error text.
    if (!n) return fail_text(n.error().text);
    // Zero marks the end of the stream. A read into an empty span also answers 0, so chunk must be
    // at least 1.
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Looks the process up in /proc. A missing entry means it has ended and been reaped; state Z means
// it has ended but its parent has not collected it yet. Both count as gone.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself contain spaces or a ')', so the search
  // starts from the right. In "42 (a) b) Z 1" the last ')' is followed by a space and then the
  // state letter, hence the offset of 2.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(SourceCommand, SelectionsFollowTheSourceKind) {
  testing::TempDir dir;
  testing::write_file(dir / "b/file.txt", "x");
  ASSERT_EQ(::mkdir((dir / "b/Docs").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("Docs", (dir / "b/linked").c_str()), 0);
  // Each case gives the source, an optional stage folder and the expected arguments before "-a".
  // With a stage, the stage replaces the source's parent and no "-i" name appears; "b/link" is
  // never created here. A bare name such as "missing" has no parent, so "." is expected.
  struct Case {
    std::string source;
    std::optional<std::string> stage;
    Args head;
  } cases[] = {
      {dir / "b/file.txt", std::nullopt, {"archive", "-d", dir / "b", "-i", "file.txt"}},
      {dir / "b/Docs", std::nullopt, {"archive", "-D", dir / "b/Docs"}},
      // A link to a folder counts as a folder, as a plain directory test does.
      {dir / "b/linked", std::nullopt, {"archive", "-D", dir / "b/linked"}},
      {dir / "b/link", "/tmp/stage", {"archive", "-d", "/tmp/stage", "-exclude-regex", "^$"}},
      {"missing", std::nullopt, {"archive", "-d", ".", "-i", "missing"}},
  };
  for (const auto& c : cases) {
    Command cmd = apple_archive::source_command(c.source, c.stage, "raw");
    EXPECT_EQ(cmd.program, platform::tool_path(platform::Tool::Aa));
    EXPECT_EQ(cmd.args, with_tail(c.head, "raw")) << c.source;
    // The comparison covers the whole list, so an additional variable would fail as well. LC_ALL=C
    // keeps the tool's messages untranslated.
    EXPECT_EQ(cmd.env, (std::vector<std::pair<std::string, std::string>>{{"LC_ALL", "C"}}));
  }
}

class RawStream : public ::testing::Test {
 protected:
  // Both flags are global to the process. A failed ASSERT leaves a test body at once, possibly
  // with a flag still set, and without this reset the following tests would start out cancelled.
  void TearDown() override {
    BACKUP_CANCELLED.store(false);
    VERIFY_CANCELLED.store(false);
  }
  testing::TempDir dir;
};

TEST_F(RawStream, DeliversTheToolsOutputAndEndsCleanly) {
  testing::write_file(dir / "src/file.txt", "x");
  // The script exits with 9 unless LC_ALL is C, so a lost environment shows up as a failed stream.
  // The short sleep splits the output: a pause between two writes must not be taken for the end.
  testing::FakeTool aa(
      dir.path(), platform::Tool::Aa,
      "[ \"$LC_ALL\" = C ] || exit 9\nprintf 'AA01 raw bytes'; sleep 0.05; printf ' and more'");
  auto s = RawSource::open(dir / "src/file.txt");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(drain(*s), "AA01 raw bytes and more");
  std::vector<char> buf(8);
  // The end is sticky: after drain has seen it, further reads still answer 0 instead of failing.
  EXPECT_EQ(s->read(buf), 0u);
  EXPECT_EQ(s->read(std::span<char>()), 0u);
  ASSERT_EQ(aa.calls().size(), 1u);
  // The stream asks for the "raw" algorithm and passes no "-o", because the archive arrives on
  // standard output.
  EXPECT_EQ(aa.calls()[0], with_tail({"archive", "-d", dir / "src", "-i", "file.txt"}, "raw"));
}

TEST_F(RawStream, WarningOnStandardErrorFailsEvenWithExitZero) {
  testing::FakeTool log(dir.path(), platform::Tool::Log, "exit 7");
  testing::FakeTool aa(dir.path(), platform::Tool::Aa, "printf data; echo 'warning: odd' >&2; exit 0");
  auto s = RawSource::open(dir.path());
  ASSERT_TRUE(s) << s.error();
  // Text on standard error is enough to fail the stream, and it is carried unchanged, including
  // its newline. The "data" already delivered does not turn the result into a success.
  EXPECT_EQ(drain(*s), fail_text("AppleArchive (exit status: 0): warning: odd\n"));
  std::vector<char> buf(8);
  // The failure is reported once and later reads answer 0. A caller must therefore act on the
  // first error, since a later 0 does not mean the archive is complete.
  EXPECT_EQ(s->read(buf), 0u);
  EXPECT_TRUE(log.calls().empty());  // no diagnostics for a successful exit
}

TEST_F(RawStream, FailureEndsWithTheSystemLogDiagnostics) {
  // The log stand-in answers with one record of the process named in the predicate.
  testing::FakeTool log(
      dir.path(), platform::Tool::Log,
      "pid=$(echo \"$9\" | cut -d' ' -f3)\n"
      "echo \"[{\\\"processID\\\":$pid,\\\"senderImagePath\\\":\\\"/usr/lib/libAppleArchive.dylib\\\","
      "\\\"messageType\\\":\\\"Error\\\",\\\"eventMessage\\\":\\\"cannot read\\\"}]\"");
  // The byte \377 is not valid UTF-8, so this checks how undecodable tool output ends up in the
  // message.
  testing::FakeTool aa(dir.path(), platform::Tool::Aa, "printf '\\377bad' >&2; exit 3");
  auto s = RawSource::open(dir.path());
  ASSERT_TRUE(s) << s.error();
  // The invalid byte becomes U+FFFD, written as EF BF BD. The literal is split after \xBD because
  // the letters of "bad" are hex digits and would otherwise extend the escape. Standard error had
  // no final newline, so one is expected before the diagnostics heading.
  EXPECT_EQ(drain(*s), fail_text("AppleArchive (exit status: 3): \xEF\xBF\xBD"
                                 "bad\nAppleArchive-Systemdiagnose:\ncannot read"));
  ASSERT_EQ(log.calls().size(), 1u);
}

TEST_F(RawStream, FailureWithoutDiagnosticsCarriesStandardErrorAlone) {
  // The shell kills itself after writing, so the process ends by a signal and has no exit code.
  // The message must then name the signal instead.
  testing::FakeTool aa(dir.path(), platform::Tool::Aa, "echo boom >&2; kill -9 $$");
  auto s = RawSource::open(dir.path());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(drain(*s), fail_text("AppleArchive (signal: 9 (SIGKILL)): boom\n"));
}

TEST_F(RawStream, StandardErrorIsBoundedToOneMebibyte) {
  // The tool writes 3,000,000 bytes, far more than the limit and more than a pipe holds. If the
  // surplus were not consumed, the tool would block or fail instead of ending with status 0.
  testing::FakeTool aa(dir.path(), platform::Tool::Aa, "head -c 3000000 /dev/zero | tr '\\0' e >&2");
  auto s = RawSource::open(dir.path());
  ASSERT_TRUE(s) << s.error();
  auto r = drain(*s);
  ASSERT_FALSE(r);
  // Exactly 1 << 20 = 1,048,576 characters remain, without any mark for the part cut off.
  EXPECT_EQ(r.error(), "AppleArchive (exit status: 0): " + std::string(1 << 20, 'e'));
}

TEST_F(RawStream, CancellationAnswersPromptlyAndDropKillsTheGroup) {
  std::string pidfile = dir / "helper.pid";
  // The tool starts a helper in the background and writes its pid before printing "start". Once
  // the first read has returned, the pid file is therefore complete. The final wait keeps the tool
  // alive and silent.
  testing::FakeTool aa(dir.path(), platform::Tool::Aa,
                       "sleep 1000 & echo $! > '" + pidfile + "'\nprintf start\nwait");
  testing::FakeClock clock;
  // Either flag alone must cancel the stream, so each gets a round with a new tool.
  for (auto* flag : {&BACKUP_CANCELLED, &VERIFY_CANCELLED}) {
    // Without this, the second round could read the pid of the first round's helper and pass
    // wrongly.
    std::remove(pidfile.c_str());
    auto s = RawSource::open(dir.path());
    ASSERT_TRUE(s) << s.error();
    std::vector<char> buf(64);
    auto first = s->read(buf);
    ASSERT_TRUE(first);
    // Set once the read has polled the silent tool; seen at the next poll, long before its minute.
    clock.advance(0s);
    // The flag has to be set from another thread, because the read below blocks this one until it
    // is cancelled.
    std::jthread canceller([&clock, flag] {
      if (clock.await_reads(2)) flag->store(true);
    });
    auto r = s->read(buf);
    ASSERT_FALSE(r);
    // The stream uses this text for both flags; creating an archive reports "Vorgang abgebrochen"
    // instead.
    EXPECT_EQ(r.error().text, "Backup abgebrochen");
    EXPECT_EQ(r.error().kind, IoErrorKind::Other);
    canceller.join();
    // Taken before the move below, after which s no longer owns the process.
    pid_t tool = s->pid();
    pid_t helper = 0;
    std::ifstream(pidfile) >> helper;
    // Guards against a pid file that could not be read, which would leave 0 here and make the
    // check on the helper meaningless.
    ASSERT_GT(helper, 0);
    { RawSource gone = std::move(*s); }
    // The tool must be gone as soon as the destructor returns. The helper is a child of the tool,
    // not of the test, so its end is checked in a separate way.
    EXPECT_TRUE(process_gone(tool));
    EXPECT_TRUE(testing::process_ends(helper));
    flag->store(false);
  }
}

TEST_F(RawStream, StreamOlderThanADayTimesOut) {
  // Installed before the stream opens, so that the stream's start is also measured on this clock
  // and the day passes without real waiting.
  testing::FakeClock fake;
  testing::FakeTool aa(dir.path(), platform::Tool::Aa, "printf x; sleep 60");
  auto s = RawSource::open(dir.path());
  ASSERT_TRUE(s) << s.error();
  std::vector<char> buf(8);
  EXPECT_EQ(s->read(buf), 1u);
  fake.advance(std::chrono::seconds(86400));
  // Moved on once the read has checked the time at exactly a day and polled again.
  std::atomic<bool> passed{false};
  // Runs beside the blocking read. Should the read return early, the destructor of the jthread
  // requests a stop and joins, so the test cannot hang on a poll that never comes.
  auto at_limit = std::jthread([&](std::stop_token stop) {
    if (!fake.await_reads(2, stop)) return;
    // Set before the clock moves: the timeout can only follow the advance, so passed is already
    // true when a correct read returns.
    passed = true;
    fake.advance(1ns);
  });
  auto r = s->read(buf);  // still allowed at exactly a day; times out once the clock passes it
  EXPECT_TRUE(passed) << "timed out at exactly a day";
  ASSERT_FALSE(r);
  // The kind separates a timeout from a cancellation, which is reported as Other.
  EXPECT_EQ(r.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(r.error().text, "AppleArchive timeout");
}

TEST_F(RawStream, MissingToolFailsToOpen) {
  // Points the tool at a path that does not exist. The error must come from open itself, not from
  // the first read.
  platform::ScopedToolOverride aa(platform::Tool::Aa, dir / "no-such-tool");
  auto s = RawSource::open(dir.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "No such file or directory (os error 2)");
}

// The entries of a folder, by name.
std::vector<std::string> names_in(const std::string& folder) {
  // Directory order is unspecified, so compare the result only when at most one entry is expected,
  // as the tests here do. A folder that cannot be read throws.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename());
  return out;
}

// A link source is staged in the temporary folder, which the tests point at a folder of their own.
class LinkSource : public RawStream {
 protected:
  // Must stay ahead of use_tmp, which is built from its path. Destruction runs in reverse, so the
  // override ends before the folder disappears.
  testing::TempDir tmp;
  platform::ScopedTempDir use_tmp{tmp.path()};
};

TEST_F(LinkSource, OnlyALinkIsStaged) {
  testing::write_file(dir / "src/file.txt", "x");
  // For a plain file or a folder the call succeeds but holds no stage, which is different from an
  // error.
  for (const std::string& source : {dir / "src/file.txt", dir / "src"}) {
    auto stage = apple_archive::source_stage(source);
    ASSERT_TRUE(stage) << stage.error();
    EXPECT_FALSE(stage->has_value()) << source;
  }
  EXPECT_TRUE(names_in(tmp.path()).empty());

  // The second path carries a NUL byte in the middle, added as a one-character string because a C
  // literal would stop there. It must be refused with kNulInPath instead of being cut to "src/a".
  struct Case {
    std::string source;
    std::string error;
  } failures[] = {
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir / "src/a" + std::string(1, '\0') + "b", kNulInPath},
  };
  for (const auto& c : failures) EXPECT_EQ(apple_archive::source_stage(c.source).error(), c.error);
  // Failed attempts must not leave a half-made stage behind either.
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST_F(LinkSource, StageHoldsACopyOfTheLinkUnderItsName) {
  ASSERT_EQ(::mkdir((dir / "src").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("nowhere/at all", (dir / "src/dangling").c_str()), 0);
  const struct timespec times[2] = {{1'600'000'000, 5}, {1'500'000'000, 7}};
  // Sets the times of the link itself. Following it would fail, as its target does not exist. The
  // first entry is the access time and the second the modification time, which is the one checked
  // on the copy.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src/dangling").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  std::string folder;
  {
    auto stage = apple_archive::source_stage(dir / "src/dangling");
    // Tells apart the three outcomes: an error, success without a stage, and a stage.
    ASSERT_TRUE(stage && stage->has_value()) << (stage ? "none" : stage.error());
    folder = (*stage)->path();
    EXPECT_EQ(paths::parent(folder), tmp.path());
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"dangling"});
    // The target text is copied as it stands, although it leads nowhere and contains a space.
    EXPECT_EQ(platform::read_link(folder + "/dangling"), "nowhere/at all");
    struct stat st {};
    ASSERT_EQ(::lstat((folder + "/dangling").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 7);
  }
  // The stage owns its folder, so leaving the block above has removed it.
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST_F(LinkSource, ArchiveHoldsTheLinkItselfAndNoStageRemains) {
  // Would appear in the index if the tool followed "to-folder" instead of storing the link.
  testing::write_file(dir / "src/Docs/inner.txt", "not archived");
  ASSERT_EQ(::symlink("Docs", (dir / "src/to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("gone", (dir / "src/dangling").c_str()), 0);
  struct Case {
    const char* name;
    const char* target;
  } cases[] = {{"to-folder", "Docs"}, {"dangling", "gone"}};
  for (const auto& c : cases) {
    std::string out = dir / (std::string(c.name) + ".aar");
    // No FakeTool is installed here, so the archive is really produced and then read back by
    // inspect.
    auto made = apple_archive::create(dir / "src/" + c.name, out);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(names_in(tmp.path()).empty()) << c.name;
    auto index = apple_archive::inspect(out);
    ASSERT_TRUE(index) << index.error();
    // One entry means that neither the stage folder nor anything behind the link was archived.
    ASSERT_EQ(index->size(), 1u) << c.name;
    const auto& [path, entry] = *index->begin();
    EXPECT_EQ(path, c.name);
    EXPECT_EQ(entry.typ, "L");
    EXPECT_EQ(entry.lnk, c.target);
  }
}

TEST_F(LinkSource, RawStreamKeepsTheStageUntilItIsDropped) {
  ASSERT_EQ(::mkdir((dir / "src").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("target", (dir / "src/link").c_str()), 0);
  testing::FakeTool aa(dir.path(), platform::Tool::Aa, "printf start; sleep 60");
  auto s = RawSource::open(dir / "src/link");
  ASSERT_TRUE(s) << s.error();
  // Exactly the length of "start", after which the tool sleeps and the stream is still open.
  std::vector<char> buf(5);
  ASSERT_TRUE(s->read(buf));
  // The tool reads from the stage while it runs, so the folder has to exist for as long as the
  // stream does.
  auto staged = names_in(tmp.path());
  ASSERT_EQ(staged.size(), 1u);
  std::string folder = tmp / staged[0];
  EXPECT_EQ(platform::read_link(folder + "/link"), "target");
  ASSERT_EQ(aa.calls().size(), 1u);
  EXPECT_EQ(aa.calls()[0], with_tail({"archive", "-d", folder, "-exclude-regex", "^$"}, "raw"));
  pid_t tool = s->pid();
  { RawSource moved = std::move(*s); }  // dropped in the middle of the stream
  EXPECT_TRUE(process_gone(tool));
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

// Adds nothing to the fixture; it reuses the folder and the flag reset under a suite name of its
// own.
class CreateArchive : public RawStream {};

TEST_F(CreateArchive, SuccessWritesTheDestination) {
  testing::write_file(dir / "src/f", "x");
  // The loop leaves the last argument in $last. The tool writes there, so the test passes only if
  // the destination comes last.
  testing::FakeTool aa(dir.path(), platform::Tool::Aa, "for a; do last=$a; done; printf pbze > \"$last\"");
  ASSERT_TRUE(apple_archive::create(dir / "src/f", dir / "out.aar"));
  EXPECT_EQ(testing::read_file(dir / "out.aar"), "pbze");
  Args expected = with_tail({"archive", "-d", dir / "src", "-i", "f"}, "lzfse");
  expected.push_back("-o");
  expected.push_back(dir / "out.aar");
  EXPECT_EQ(aa.calls(), std::vector<Args>{expected});
}

TEST_F(CreateArchive, FailuresNameSourceAndDestination) {
  // Reports the screen as unlocked, so a refusal by the tool counts as final and is not retried.
  platform::ScopedScreenLock unlocked([] { return std::optional<bool>(false); });
  {
    // A source that cannot be staged fails before the tool runs, with the staging's own text.
    testing::FakeTool aa(dir.path(), platform::Tool::Aa, "exit 0");
    EXPECT_EQ(apple_archive::create(dir / "src", dir / "out.aar").error(),
              "No such file or directory (os error 2)");
    EXPECT_TRUE(aa.calls().empty());
  }
  // From here on the source exists, so the remaining failures come from the tool.
  ASSERT_EQ(::mkdir((dir / "src").c_str(), 0755), 0);
  // The first case exits with 0 but writes to standard error, which is passed on unchanged. The
  // second exits with 2, and both outputs are trimmed and joined by a space: "partial\n" and
  // "bad\n" become "partial bad".
  struct Case {
    const char* body;
    std::string tail;
  } cases[] = {
      {"echo 'x: Operation not permitted' >&2", "AppleArchive meldet: x: Operation not permitted\n"},
      {"echo partial; echo bad >&2; exit 2", "AppleArchive creation failed (exit status: 2): partial bad"},
  };
  for (const auto& c : cases) {
    testing::TempDir tools;
    testing::FakeTool aa(tools.path(), platform::Tool::Aa, c.body);
    auto r = apple_archive::create(dir / "src", dir / "out.aar");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Quelle: " + (dir / "src") + "; Archivziel: " + (dir / "out.aar") + ": " + c.tail);
    EXPECT_EQ(aa.calls().size(), 1u) << "no retry while the screen is unlocked";
  }
}

TEST_F(CreateArchive, RefusalWhileLockedRunsTheWholeCommandAgain) {
  std::atomic<int> queries{0};
  // The first two queries answer locked and the third and later ones unlocked, so the retry has to
  // wait through a locked screen before it sees the change.
  platform::ScopedScreenLock lock([&] { return std::optional<bool>(++queries < 3); });
  std::string marker = dir / "second";
  // The first run finds no marker, creates it and fails with a permission error. The second finds
  // it and succeeds, so two recorded calls prove a complete second run.
  testing::FakeTool aa(dir.path(), platform::Tool::Aa,
                       "if [ -e '" + marker + "' ]; then exit 0; fi\n: > '" + marker +
                           "'\necho 'open: Permission denied' >&2; exit 1");
  ASSERT_EQ(::mkdir((dir / "src").c_str(), 0755), 0);
  EXPECT_TRUE(apple_archive::create(dir / "src", dir / "out.aar"));
  EXPECT_EQ(aa.calls().size(), 2u);
}

TEST_F(CreateArchive, CancellationRunsNothing) {
  testing::FakeTool aa(dir.path(), platform::Tool::Aa, "exit 0");
  for (auto* flag : {&BACKUP_CANCELLED, &VERIFY_CANCELLED}) {
    flag->store(true);
    // Calls the layer below create directly, with a function that builds the command. The flag is
    // already set, so the tool must not start at all.
    auto r = protected_access::create_archive(dir / "out", [&] { return Command(aa.path()); });
    EXPECT_EQ(r.error(), "Vorgang abgebrochen");
    flag->store(false);
  }
  EXPECT_TRUE(aa.calls().empty());
}

}  // namespace
}  // namespace tessary
