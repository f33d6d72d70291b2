// Exit status texts, require_success and start failures of the child-process runner.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "services/child_helpers.h"
#include "services/process.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using testing::sh;

TEST(ExitStatusText, NamesExitCodesAndSignals) {
  struct Case {
    ExitStatus status;
    const char* text;
  } cases[] = {
      {ExitStatus::exited(0), "exit status: 0"},
      {ExitStatus::exited(3), "exit status: 3"},
      {ExitStatus::exited(255), "exit status: 255"},
      {ExitStatus::signaled(9, false), "signal: 9 (SIGKILL)"},
      {ExitStatus::signaled(15, false), "signal: 15 (SIGTERM)"},
      {ExitStatus::signaled(6, true), "signal: 6 (SIGABRT) (core dumped)"},
      {ExitStatus::signaled(40, false), "signal: 40"},
  };
  // Signal 40 is a real-time signal without a fixed name, so its text has only the number.
  for (const auto& c : cases) EXPECT_EQ(c.status.to_string(), c.text);
}

TEST(ExitStatusText, DecodesWaitStatuses) {
  // A wait status holds the exit code in the second byte, the signal in the low seven bits and the
  // core-dump mark in 0x80. Exit code 3 is therefore 768, and a SIGSEGV with a core dump is 11 +
  // 128 = 139.
  EXPECT_EQ(ExitStatus::from_wait_status(3 << 8), ExitStatus::exited(3));
  EXPECT_EQ(ExitStatus::from_wait_status(SIGKILL), ExitStatus::signaled(SIGKILL, false));
  EXPECT_EQ(ExitStatus::from_wait_status(SIGSEGV | 0x80), ExitStatus::signaled(SIGSEGV, true));
}

TEST(RequireSuccess, FailureTextCarriesLabelStatusAndTrimmedStreams) {
  struct Case {
    ChildOutput output;
    const char* text;
  } cases[] = {
      {{ExitStatus::exited(3), "  out line \n", "\terr\n"}, "aa failed (exit status: 3): out line err"},
      // An empty standard output leaves two blanks between the colon and the error text.
      {{ExitStatus::exited(1), "", "boom\n"}, "aa failed (exit status: 1):  boom"},
      {{ExitStatus::signaled(9, false), "", ""}, "aa failed (signal: 9 (SIGKILL)):  "},
      {{ExitStatus::exited(2), "bad \xff byte", ""}, "aa failed (exit status: 2): bad \xEF\xBF\xBD byte "},
  };
  for (const auto& c : cases) {
    // Both streams are trimmed at their ends and always joined by one blank, so an empty error
    // stream leaves a blank at the end of the text. Blanks inside a stream stay, and invalid UTF-8
    // becomes U+FFFD.
    auto r = restore::require_success("aa", c.output);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
  // The exit status alone decides; text on standard error does not make a failure.
  EXPECT_TRUE(restore::require_success("aa", {ExitStatus::exited(0), "x", "warning"}));
}

TEST(RunChild, ReportsExitCodeWithoutFailing) {
  auto out = run_with_timeout(sh("echo out; echo err >&2; exit 3"), 10s);
  // A non-zero exit is data in a successful result. Only require_success turns it into an error,
  // so callers that need success must ask for it.
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status, ExitStatus::exited(3));
  EXPECT_EQ(out->stdout_bytes, "out\n");
  EXPECT_EQ(out->stderr_bytes, "err\n");
  EXPECT_EQ(restore::require_success("aa", *out).error(), "aa failed (exit status: 3): out err");
}

TEST(RunChild, ReportsDeathBySignal) {
  // $$ is the shell that the runner started, so the direct child dies by the signal. Had a process
  // below it died, the shell would report exit code 137 instead.
  auto out = run_with_timeout(sh("kill -9 $$"), 10s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status.to_string(), "signal: 9 (SIGKILL)");
}

TEST(RunChild, StartFailuresNameTheSystemError) {
  testing::TempDir dir;
  testing::write_file(dir / "plain", "echo should never run\n");
  // Must be executable, or the start would already fail with error 13 and never reach the format
  // check.
  testing::write_script(dir / "noshebang", "echo run by a shell\n");
  struct Case {
    std::string program;
    const char* text;
  } cases[] = {
      {dir / "missing", "Failed to spawn command: No such file or directory (os error 2)"},
      // Not executable: refused even for root.
      {dir / "plain", "Failed to spawn command: Permission denied (os error 13)"},
      // A script without an interpreter line is never handed to a shell.
      {dir / "noshebang", "Failed to spawn command: Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    auto r = run_with_timeout(Command(c.program), 10s);
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error(), c.text);
  }
}

TEST(RunChild, PassesArgumentsEnvironmentAndFolderUnchanged) {
  testing::TempDir dir;
  // The word "sh" after the script becomes $0, and the last three words are its arguments. printf
  // repeats its format for each one, so the bars show that "a b" stayed whole and that "$HOME" and
  // "*" were not expanded.
  Command cmd("/bin/sh",
              {"-c", "printf '%s|' \"$@\"; echo; echo \"$LC_ALL\"; pwd -P", "sh", "a b", "$HOME", "*"});
  cmd.set_env("LC_ALL", "C");
  cmd.cwd = dir.path();
  auto out = run_with_timeout(std::move(cmd), 10s);
  ASSERT_TRUE(out) << out.error();
  char real[PATH_MAX];
  // pwd -P prints the path with links resolved, so the expected folder has to be resolved as well.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(out->stdout_bytes, std::string("a b|$HOME|*|\nC\n") + real + "\n");
}

}  // namespace
}  // namespace tessary
