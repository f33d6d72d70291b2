/*
 * Checks where tools are looked up, how scoped overrides replace such a path, how the temporary
 * folder follows TMPDIR, and that the fake tool records its runs. Overrides and the environment
 * outlive a single call, so each test puts back what it changed.
 */
#include "platform/tool_path.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/temp_dir.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace tessary::platform {
namespace {

TEST(ToolPath, StandInsComeFromLibexecAndHostToolsKeepTheirPath) {
  const std::string libexec = TESSARY_LIBEXEC_DIR;
  struct Case {
    Tool tool;
    std::string path;
  };
  const Case cases[] = {
      {Tool::Aa, libexec + "/aa"},
      {Tool::Caffeinate, libexec + "/caffeinate"},
      {Tool::Defaults, libexec + "/defaults"},
      {Tool::Tmutil, libexec + "/tmutil"},
      {Tool::MountApfs, libexec + "/mount_apfs"},
      {Tool::Log, libexec + "/log"},
      {Tool::Ditto, libexec + "/ditto"},
      {Tool::Open, libexec + "/open"},
      {Tool::Which, "/usr/bin/which"},
      {Tool::Umount, "/usr/bin/umount"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_path(c.tool), c.path) << tool_name(c.tool);
}

TEST(ToolPath, OverridesNestAndRestoreThePreviousEntry) {
  const std::string original = tool_path(Tool::Aa);
  {
    ScopedToolOverride outer(Tool::Aa, "/x/outer");
    EXPECT_EQ(tool_path(Tool::Aa), "/x/outer");
    {
      ScopedToolOverride inner(Tool::Aa, "/x/inner");
      EXPECT_EQ(tool_path(Tool::Aa), "/x/inner");
      // An override touches its own tool only.
      EXPECT_EQ(tool_path(Tool::Log), std::string(TESSARY_LIBEXEC_DIR) + "/log");
    }
    EXPECT_EQ(tool_path(Tool::Aa), "/x/outer");
  }
  EXPECT_EQ(tool_path(Tool::Aa), original);
}

TEST(TempFolder, FollowsTmpdirAndFallsBackToTmp) {
  const char* saved = std::getenv("TMPDIR");
  // Copies the value, because setenv may invalidate the pointer from getenv; saved serves
  // afterwards only as a null test.
  std::string keep = saved ? saved : "";
  setenv("TMPDIR", "/var/tmp/x/", 1);
  EXPECT_EQ(temp_dir(), "/var/tmp/x");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(temp_dir(), "/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(temp_dir(), "/tmp");
  // If TMPDIR was unset at the start, the unsetenv above has already restored that state.
  if (saved) setenv("TMPDIR", keep.c_str(), 1);
}

TEST(FakeToolFixture, LogsEveryRunsArgumentsExactlyAndRunsItsBody) {
  testing::TempDir dir;
  testing::FakeTool tool(dir.path(), Tool::Defaults, "echo out; exit 3");
  ASSERT_EQ(tool_path(Tool::Defaults), tool.path());

  auto run = [&](std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>(tool.path().c_str())};
    for (auto& a : args) argv.push_back(a.data());
    // execv needs a null pointer at the end of the argument list.
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      freopen("/dev/null", "w", stdout);
      execv(argv[0], argv.data());
      // Reached only if execv fails; 127 differs from the script's 3, and _exit skips the exit
      // handlers copied from the parent.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
  };
  EXPECT_EQ(run({"read", "a b", "line\nbreak", ""}), 3);
  EXPECT_EQ(run({}), 3);
  // A space, a line break and an empty argument must not blur the borders between arguments, and a
  // run without arguments still counts as one call.
  EXPECT_EQ(tool.calls(), (std::vector<std::vector<std::string>>{{"read", "a b", "line\nbreak", ""}, {}}));
}

}  // namespace
}  // namespace tessary::platform
