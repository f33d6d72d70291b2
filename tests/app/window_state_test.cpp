/*
 * Covers the saved window geometry, the restart of the application and a few small shell
 * operations. Geometry is written and read back through a temporary home folder, and a table of
 * texts fixes what the parser accepts. Restart tests replace the tool that opens applications with
 * a fake, and a recording application handle shows whether an exit was asked for. The operation
 * guard is shared by the whole process, so the test that raises it also lowers it.
 */
#include "app/window_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "platform/home_dir.h"
#include "services/cancel.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace tessary::app {
namespace {

using testing::TempDir;

struct RecordingApp : AppHandle {
  // Optional so that "never asked to exit" can be told from an exit with status 0.
  std::optional<int> exit_status;
  int help_calls = 0;
  Status show_help_window() override {
    ++help_calls;
    return {};
  }
  void exit(int status) override { exit_status = status; }
};

TEST(WindowStateFile, LivesBelowTheHomeFolder) {
  TempDir home;
  platform::ScopedHomeDir scoped(home.path());
  EXPECT_EQ(get_window_state_path(),
            home.path() + "/Library/Application Support/com.pellund.tessary/window_state.json");
}

TEST(WindowStateFile, RoundTripsThroughFreshFoldersInTheFixedLayout) {
  TempDir home;
  platform::ScopedHomeDir scoped(home.path());
  // A file that does not exist yet is an ordinary first start, read as no state and not as an
  // error.
  EXPECT_EQ(get_window_state(), std::nullopt);
  // The home folder is empty at this point, so saving has to create every folder on the way to the
  // file.
  ASSERT_TRUE(save_window_state(1200, 800, -20, 40));
  // The bytes are compared exactly: two-space indent, this key order and no newline at the end.
  EXPECT_EQ(testing::read_file(get_window_state_path()),
            "{\n  \"width\": 1200,\n  \"height\": 800,\n  \"x\": -20,\n  \"y\": 40\n}");
  EXPECT_EQ(get_window_state(), (WindowState{1200, 800, -20, 40}));
  EXPECT_EQ(json::compact(window_state_json(get_window_state())),
            R"({"width":1200,"height":800,"x":-20,"y":40})");
  EXPECT_TRUE(window_state_json(std::nullopt).is_null());
}

TEST(WindowStateFile, APlantedLinkIsReplacedNotFollowed) {
  TempDir home;
  TempDir elsewhere;
  platform::ScopedHomeDir scoped(home.path());
  std::string victim = testing::write_file(elsewhere / "victim", "keep");
  std::filesystem::create_directories(std::filesystem::path(get_window_state_path()).parent_path());
  // The link sits where the state file belongs. Saving must replace the directory entry itself;
  // writing through it would overwrite the file in the other folder, which has to keep its "keep".
  std::filesystem::create_symlink(victim, get_window_state_path());

  ASSERT_TRUE(save_window_state(1000, 700, 1, 2));
  EXPECT_EQ(testing::read_file(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(get_window_state_path()));
  EXPECT_EQ(get_window_state(), (WindowState{1000, 700, 1, 2}));
}

TEST(WindowStateFile, WithoutAHomeFolderNothingIsWrittenUnderTmp) {
  // A child without HOME and with a user id that has no account record has no home folder.
  const uid_t stranger = 4242;
  // Giving up the user id and HOME affects a whole process, so it is done in a child. The child
  // reports through its exit code, 10 to 14 naming the step that failed, and leaves by _exit so
  // that none of the parent's test clean-up runs twice.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::unsetenv("HOME");
    // The group goes first, because a process that has already given up its user id may no longer
    // be allowed to change groups.
    if (::setresgid(stranger, stranger, stranger) != 0 || ::setresuid(stranger, stranger, stranger) != 0)
      _exit(10);
    if (platform::find_home_dir()) _exit(11);
    auto saved = save_window_state(1020, 720, 0, 0);
    if (saved || saved.error() != "Could not determine home directory") _exit(12);
    // The path lookup still answers with a name below /tmp, although saving has just refused with
    // an error. Callers cannot take a path from here as proof that a home folder exists.
    if (get_window_state_path() != "/tmp/Library/Application Support/com.pellund.tessary/window_state.json")
      _exit(13);
    if (get_home_dir() || get_home_dir().error() != "Could not determine home directory") _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WindowStateFile, UnreadableOrInvalidFilesReadAsNothing) {
  TempDir home;
  platform::ScopedHomeDir scoped(home.path());
  testing::write_file(get_window_state_path(), "{\"width\": 1200");
  EXPECT_EQ(get_window_state(), std::nullopt);
  std::filesystem::remove(get_window_state_path());
  // A directory in the file's place makes reading fail even for root, which removing permission
  // bits would not do.
  std::filesystem::create_directory(get_window_state_path());
  EXPECT_EQ(get_window_state(), std::nullopt);
}

struct ParseCase {
  const char* name;
  const char* text;
  std::optional<WindowState> expected;
};

class WindowStateParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(WindowStateParse, Reads) {
  EXPECT_EQ(parse_window_state(GetParam().text), GetParam().expected);
}

// The array form holds width, height, x and y in that order. Numbers are neither rounded nor
// wrapped: 1200.5 is refused, and so is 2147483648, one more than a signed 32-bit x can hold. A
// negative width fails while a negative x is fine. Unknown keys are skipped, but a repeated key or
// a bad byte inside an unknown key spoils the whole record.
INSTANTIATE_TEST_SUITE_P(
    Records, WindowStateParse,
    ::testing::Values(
        ParseCase{"ExtraKeyIgnored", R"({"width":1200,"height":800,"x":-20,"y":40,"extra":true})",
                  WindowState{1200, 800, -20, 40}},
        ParseCase{"AnyKeyOrder", R"({"y":4,"x":3,"height":2,"width":1})", WindowState{1, 2, 3, 4}},
        ParseCase{"ArrayOfFour", "[1020, 720, -5, 6]", WindowState{1020, 720, -5, 6}},
        ParseCase{"TrailingWhiteSpace", "{\"width\":1,\"height\":2,\"x\":3,\"y\":4}\n\t ",
                  WindowState{1, 2, 3, 4}},
        ParseCase{"MissingY", R"({"width":1200,"height":800,"x":-20})", std::nullopt},
        ParseCase{"FractionalWidth", R"({"width":1200.5,"height":800,"x":0,"y":0})", std::nullopt},
        ParseCase{"NegativeWidth", R"({"width":-1,"height":800,"x":0,"y":0})", std::nullopt},
        ParseCase{"XBeyondI32", R"({"width":1,"height":1,"x":2147483648,"y":0})", std::nullopt},
        ParseCase{"DuplicateKey", R"({"width":1,"width":2,"height":1,"x":0,"y":0})", std::nullopt},
        ParseCase{"TrailingText", R"({"width":1,"height":1,"x":0,"y":0} x)", std::nullopt},
        ParseCase{"ArrayOfThree", "[1, 2, 3]", std::nullopt},
        ParseCase{"StringNumber", R"({"width":"1","height":1,"x":0,"y":0})", std::nullopt},
        ParseCase{"InvalidUtf8", "{\"width\":1,\"height\":1,\"x\":0,\"y\":0,\"\xff\":1}", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Three levels above the first path lies Tessary.APP, accepted as a bundle whatever the case of
// its extension. Three levels above the second lies /opt, which is no bundle, so the executable
// itself is used. The third path has too few levels above it and gives an error.
TEST(RestartTarget, IsTheBundleOrTheExecutable) {
  EXPECT_EQ(restart_target("/Applications/Tessary.APP/Contents/MacOS/tessary"), "/Applications/Tessary.APP");
  EXPECT_EQ(restart_target("/opt/tessary/bin/tessary"), "/opt/tessary/bin/tessary");
  EXPECT_EQ(restart_target("/usr/tessary"),
            fail_text("Cannot determine .app bundle from executable path: /usr/tessary"));
}

TEST(RestartApp, StartsOurOwnExecutableThroughOpenThenExits) {
  TempDir dir;
  std::string fifo = dir / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a fifo for writing blocks until someone reads. The fake therefore cannot finish before
  // the test opens its end below, and restart_app can only return if it does not wait for the
  // tool.
  testing::FakeTool open(dir.path(), platform::Tool::Open, "printf x > '" + fifo + "'");
  RecordingApp app;
  ASSERT_TRUE(restart_app(app));
  EXPECT_EQ(app.exit_status, 0);

  int fd = ::open(fifo.c_str(), O_RDONLY);  // returns once the tool has run
  char c = 0;
  ASSERT_EQ(::read(fd, &c, 1), 1);
  ::close(fd);
  // The test binary lies outside any bundle, so the target handed to the tool is the executable
  // itself.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(open.calls(), (std::vector<std::vector<std::string>>{{"-n", exe}}));
}

TEST(RestartApp, IsRefusedWhileAnOperationRunsAndWhenOpenCannotStart) {
  TempDir dir;
  RecordingApp app;
  {
    // The fake lives in its own block so that its override has ended before the one for the absent
    // tool begins.
    testing::FakeTool open(dir.path(), platform::Tool::Open, "");
    restore::ACTIVE_DISK_OPERATION = true;
    auto refused = restart_app(app);
    // Lowered straight away, since the second half must get past the guard to reach the failing
    // start of the tool.
    restore::ACTIVE_DISK_OPERATION = false;
    EXPECT_EQ(refused, fail_text("Another operation is still running"));
    EXPECT_TRUE(open.calls().empty());
  }
  platform::ScopedToolOverride missing(platform::Tool::Open, dir / "missing");
  EXPECT_EQ(restart_app(app), fail_text("No such file or directory (os error 2)"));
  // Still empty after both refusals: the running application may exit only once its replacement
  // has been started.
  EXPECT_EQ(app.exit_status, std::nullopt);
}

TEST(ShellOperations, HomeHelpAndPrivacySettings) {
  platform::ScopedHomeDir scoped("/home/b\xff");
  // The byte 0xFF is not valid UTF-8. It comes back as the replacement character U+FFFD, encoded
  // EF BF BD, and the call still succeeds.
  EXPECT_EQ(get_home_dir(), "/home/b\xEF\xBF\xBD");
  RecordingApp app;
  EXPECT_TRUE(show_help_window(app));
  EXPECT_EQ(app.help_calls, 1);
  EXPECT_TRUE(open_privacy_settings());
}

}  // namespace
}  // namespace tessary::app
