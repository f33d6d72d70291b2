/*
 * Checks where the brew, mas and code commands are found and which place wins when several have
 * one. FakeMachine supplies the folders and a fake which, whose recorded calls show whether the
 * fallback was asked. Several tests add candidates from the lowest rank to the highest, so a new
 * one must win over those already there. The last test follows the lookups into load_config, under
 * a temporary home folder.
 */
#include "inventory/tool_lookup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/home_dir.h"
#include "store/profiles.h"
#include "tool_fixture.h"

namespace tessary {
namespace {

using testing::FakeMachine;

TEST(FindBrewPath, PrefersTheFixedFoldersInOrderWithoutAskingWhich) {
  FakeMachine m;
  // An answer that would be noticed: if the lookup asked which first, this path would come back
  // instead of a fixed one.
  m.which("echo /elsewhere/brew");
  const std::string linuxbrew = m.tool(m.linuxbrew_bin() + "/brew", "exit 0");
  EXPECT_EQ(find_brew_path(), linuxbrew);
  const std::string local = m.tool(m.local_bin() + "/brew", "exit 0");
  EXPECT_EQ(find_brew_path(), local);
  const std::string opt = m.tool(m.opt_bin() + "/brew", "exit 0");
  EXPECT_EQ(find_brew_path(), opt);
  EXPECT_TRUE(m.which_tool().calls().empty());
}

TEST(FindBrewPath, ADanglingLinkDoesNotCount) {
  FakeMachine m;
  std::filesystem::create_directories(m.opt_bin());
  // The relative target is looked up beside the link and does not exist, so the search must move
  // on to the next folder.
  ASSERT_EQ(::symlink("missing", (m.opt_bin() + "/brew").c_str()), 0);
  const std::string local = m.tool(m.local_bin() + "/brew", "exit 0");
  EXPECT_EQ(find_brew_path(), local);
}

TEST(FindHomebrewCommand, FallsBackToWhich) {
  struct Case {
    std::string which_body;
    std::optional<std::string> expected;
  };
  // The output is trimmed, blank output counts as nothing found, and a path printed by a failing
  // which is ignored. The path itself is not checked, as /some/where/mas does not exist.
  const std::vector<Case> cases = {
      {"printf '  /some/where/mas \\n'", "/some/where/mas"},
      {"printf ' \\n\\t\\n'", std::nullopt},
      {"echo /some/where/mas; exit 1", std::nullopt},
      {"exit 0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which_body);
    FakeMachine m;
    m.which(c.which_body);
    EXPECT_EQ(find_homebrew_command("mas"), c.expected);
    EXPECT_EQ(m.which_tool().calls(), (std::vector<std::vector<std::string>>{{"mas"}}));
  }
}

TEST(FindVscodeCommand, CollectingTakesAnyExistingPlaceThenTheSystemWhich) {
  FakeMachine m;
  m.which("echo /from/which/code");
  // Nothing is in the fixed places yet. Afterwards the order from weakest to strongest is which,
  // the Homebrew folder, the local folder, the app.
  EXPECT_EQ(find_vscode_command(), "/from/which/code");
  EXPECT_EQ(m.which_tool().calls(), (std::vector<std::vector<std::string>>{{"code"}}));

  const std::string opt = m.tool(m.opt_bin() + "/code", "exit 0");
  EXPECT_EQ(find_vscode_command(), opt);
  const std::string local = m.tool(m.local_bin() + "/code", "exit 0");
  EXPECT_EQ(find_vscode_command(), local);
  // Existence is enough for collecting: a folder in the app's place is taken.
  std::filesystem::create_directories(m.vscode_app());
  EXPECT_EQ(find_vscode_command(), m.vscode_app());
}

TEST(FindVscodeCommand, ReinstallWantsARegularFileThenTheHomebrewLookup) {
  FakeMachine m;
  std::filesystem::create_directories(m.vscode_app());
  std::filesystem::create_directories(m.path("usr/local/bin"));
  // Together with the folder in the app's place, this leaves two candidates that exist by name but
  // are no regular file, so both are passed over.
  ASSERT_EQ(::symlink("missing", (m.local_bin() + "/code").c_str()), 0);
  m.which("echo /from/which/code");
  EXPECT_EQ(find_vscode_command_for_reinstall(), "/from/which/code");

  const std::string target = m.tool(m.path("real/code"), "exit 0");
  std::filesystem::create_directories(m.opt_bin());
  ASSERT_EQ(::symlink(target.c_str(), (m.opt_bin() + "/code").c_str()), 0);
  // A link to a regular file is accepted, and the result is the link's own path, not its target.
  EXPECT_EQ(find_vscode_command_for_reinstall(), m.opt_bin() + "/code");
}

// With no configuration file, each inventory is on only when its tool is found; what the user saved is
// kept whatever is installed.
TEST(FirstRunConfig, InventoriesFollowTheInstalledTools) {
  struct Case {
    const char* name;
    bool brew_in_folder;
    const char* which_body;  // finds mas, or nothing
    bool homebrew;
    bool mas;
  };
  // The script that finds mas fails for other names, so brew stays unfound unless its file is in
  // the folder.
  const Case cases[] = {
      {"no tools", false, "exit 1", false, false},
      {"brew only", true, "exit 1", true, false},
      {"mas through which", false, "[ \"$1\" = mas ] && echo /some/where/mas", false, true},
      {"both", true, "[ \"$1\" = mas ] && echo /some/where/mas", true, true},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    m.which(c.which_body);
    if (c.brew_in_folder) m.tool(m.opt_bin() + "/brew", "exit 0");
    testing::TempDir home;
    platform::ScopedHomeDir scoped(home.path());
    auto config = load_config();
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->backup_homebrew, c.homebrew) << c.name;
    EXPECT_EQ(config->backup_mas, c.mas) << c.name;
    EXPECT_TRUE(config->backup_vscode_settings) << c.name << ": the other defaults stay";

    // Both are switched on and saved whatever was detected. In the "no tools" case a second
    // detection would turn them off again, so reading them back as true shows that the saved
    // values win.
    BackupConfig chosen = *config;
    chosen.backup_homebrew = true;
    chosen.backup_mas = true;
    ASSERT_TRUE(save_config(chosen).has_value());
    auto again = load_config();
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->backup_homebrew && again->backup_mas) << c.name;
  }
}

}  // namespace
}  // namespace tessary
