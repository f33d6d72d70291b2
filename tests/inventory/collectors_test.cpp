/*
 * Runs the software collectors on a fake machine whose tools are small shell scripts, so that both
 * the command a collector issues and its handling of the output can be checked. Several scripts
 * record their arguments or exit with 9 when these differ, which turns a changed command into a
 * failed test. get_manual_apps() combines the cask and App Store listings and returns the
 * applications that neither explains. The last tests read such a list back from the inventory
 * folder of a backup.
 */
#include "inventory/collectors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "services/work_progress.h"
#include "store/layout.h"
#include "support/fake_clock.h"
#include "tool_fixture.h"

namespace tessary {
namespace {

using testing::FakeMachine;

TEST(GetBrewPackages, ReturnsTheDumpExactlyWithoutAutoUpdate) {
  FakeMachine m;
  const std::string log = m.path("brew.log");
  // The script logs its arguments and the variable, then prints the dump. The log must end in 1;
  // if the collector did not set the variable, nothing would stand there.
  m.tool(m.opt_bin() + "/brew",
         "echo \"$* $HOMEBREW_NO_AUTO_UPDATE\" > '" + log + "'\nprintf 'tap \"a/b\"\\nbrew \"wget\"\\n'");
  auto dump = get_brew_packages();
  ASSERT_TRUE(dump) << dump.error();
  EXPECT_EQ(*dump, "tap \"a/b\"\nbrew \"wget\"\n");
  EXPECT_EQ(testing::read_file(log), "bundle dump --file=- 1\n");
}

TEST(GetBrewPackages, FailsWithTheUntrimmedErrorOutputOrTheInstallHint) {
  FakeMachine m;
  auto missing = get_brew_packages();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Homebrew not found. Please install Homebrew: https://brew.sh");

  // The script writes to both streams before failing. Only the error output is returned, with its
  // outer spaces and newline, and "out" is dropped.
  m.tool(m.opt_bin() + "/brew", "echo out; printf '  Error: no bundle \\n' >&2; exit 3");
  auto failed = get_brew_packages();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "  Error: no bundle \n");
}

TEST(GetMasApps, ReturnsTheRawListingOrTheTexts) {
  FakeMachine m;
  auto missing = get_mas_apps();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "mas not found. Install with: brew install mas");

  // \377 is the byte FF, which is never valid UTF-8. It comes back as U+FFFD (EF BF BD) instead of
  // failing the call, while the leading spaces stay untouched.
  const std::string mas = m.tool(m.local_bin() + "/mas", "printf '  45  Keynote  (1.0)\\n\\377'");
  auto listing = get_mas_apps();
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(*listing, "  45  Keynote  (1.0)\n\xEF\xBF\xBD");

  // Writing to the same path replaces the script. This time the text is fixed and does not depend
  // on what the tool prints.
  m.tool(mas, "exit 1");
  auto failed = get_mas_apps();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "mas not available");
}

TEST(GetVscodeExtensions, TrimsAndDropsEmptyLinesInOutputOrder) {
  FakeMachine m;
  auto missing = get_vscode_extensions();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "VS Code not installed");

  // The output mixes a CRLF line, a blank one, a padded one and a last line without a newline.
  // Trimming removes the carriage return, and the repeated b.one stays.
  const std::string code =
      m.tool(m.local_bin() + "/code",
             "[ \"$*\" = --list-extensions ] || exit 9\nprintf 'b.one\\r\\n\\n  a.two  \\nb.one'");
  auto ids = get_vscode_extensions();
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (std::vector<std::string>{"b.one", "a.two", "b.one"}));

  m.tool(code, "exit 2");
  auto failed = get_vscode_extensions();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not retrieve VS Code extensions");

  // Without its execute bit the file is still found but cannot be started, which gives a third
  // error beside "not installed" and a failed run.
  ASSERT_EQ(::chmod(code.c_str(), 0644), 0);
  auto unstartable = get_vscode_extensions();
  ASSERT_FALSE(unstartable);
  EXPECT_TRUE(unstartable.error().starts_with("Error fetching extensions: Failed to spawn command: "))
      << unstartable.error();
}

TEST(Collectors, EachRunsInTheInventoryPhase) {
  FakeMachine m;
  m.tool(m.opt_bin() + "/brew", "exit 0");
  m.tool(m.opt_bin() + "/mas", "exit 0");
  m.tool(m.opt_bin() + "/code", "exit 0");
  // Declared outside the block because the sink writes to it by reference, so it has to outlive
  // the session.
  std::vector<std::string> logged;
  {
    testing::StillProgressClock still;  // no heartbeat line, however slow the machine
    auto session = work_progress::Session::with_sink([&](const std::string& line, bool log) {
      // Keeps the part before the " ·" separator, which is the phase name, so that details after
      // it do not affect the count. A line without the separator is kept whole.
      if (log) logged.push_back(line.substr(0, line.find(" \xC2\xB7")));
    });
    EXPECT_TRUE(get_brew_packages());
    EXPECT_TRUE(get_mas_apps());
    EXPECT_TRUE(get_vscode_extensions());
  }
  EXPECT_EQ(std::ranges::count(logged, std::string("Software-Inventar erfassen")), 3)
      << ::testing::PrintToString(logged);
}

// The applications of a fake machine with the given casks and App Store listing, sorted.
std::vector<std::string> manual_apps(const std::vector<std::string>& apps, const std::string& casks,
                                     const std::string& mas_list) {
  FakeMachine m;
  for (const std::string& app : apps) std::filesystem::create_directories(m.applications() + "/" + app);
  // An empty listing leaves the tool out altogether, so get_manual_apps() also runs without brew
  // or mas. Otherwise the text lands in a single-quoted shell printf: "\\n" in the table becomes a
  // newline there, and a quote or percent sign would change the script.
  if (!casks.empty())
    m.tool(m.opt_bin() + "/brew", "[ \"$*\" = 'list --cask' ] || exit 9\nprintf '" + casks + "'");
  if (!mas_list.empty())
    m.tool(m.opt_bin() + "/mas", "[ \"$*\" = list ] || exit 9\nprintf '" + mas_list + "'");
  std::vector<std::string> found = get_manual_apps();
  std::ranges::sort(found);
  return found;
}

TEST(GetManualApps, MatchesCasksAndAppStoreNamesByTheFourRules) {
  struct Case {
    std::string app;
    std::string casks;
    std::string mas_list;
    // True when neither listing explains the application, so that it counts as installed by hand.
    bool kept;
  };
  // Names are compared in lower case, umlauts included. A space in the application name may stand
  // for a hyphen or for nothing, so "Foo Bar" matches foo-bar and foobar. A hyphen is not dropped:
  // "Foo-Bar-Baz" does not match foobarbaz. A longer cask name can match as well, as foobar does
  // for "Foo". In App Store lines the name follows the ID and the version may be missing, but an
  // ID alone names nothing.
  const std::vector<Case> cases = {
      {"Google Chrome.app", "google-chrome\\n", "", false},
      {"Docker.app", "docker-desktop\\n", "", false},
      {"Foo.app", "foobar\\n", "", false},
      {"Foo Bar.app", "foo-bar\\n", "", false},
      {"Foo Bar.app", "foobar\\n", "", false},
      {"Foo-Bar-Baz.app", "foobarbaz\\n", "", true},
      {"FOO.app", "  Foo  \\n", "", false},
      {"Xcode.app", "", "497799835  Xcode  (15.0)\\n", false},
      {"Keynote.app", "", "  45  Keynote  (13.1)\\n", false},
      {"Pages.app", "", "409201541 Pages\\n", false},
      {"Pages.app", "", "409201541\\n", true},
      {"Numbers.app", "other\\n", "1  Keynote  (1)\\n", true},
      {"Ölmühle.app", "ölmühle\\n", "", false},
      // Blank names in either listing must not match every application.
      {"Manual.app", "\\n  \\n", "123  (1.0)\\n45 \\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app + " / " + c.casks + " / " + c.mas_list);
    std::vector<std::string> found = manual_apps({c.app}, c.casks, c.mas_list);
    // Cuts the four characters of ".app", since results carry no suffix.
    std::string name = c.app.substr(0, c.app.size() - 4);
    EXPECT_EQ(found, c.kept ? std::vector<std::string>{name} : std::vector<std::string>{});
  }
}

// The suffix must be exactly ".app" with a name before it, which drops Shout.APP and the bare
// .app. Plain.app counts although it is a file, and Tool.v2.app loses only its last suffix.
TEST(GetManualApps, TakesOnlyLowerCaseAppEntriesOfAnyKind) {
  FakeMachine m;
  std::filesystem::create_directories(m.applications() + "/Utilities");
  std::filesystem::create_directories(m.applications() + "/Shout.APP");
  std::filesystem::create_directories(m.applications() + "/.app");
  testing::write_file(m.applications() + "/Plain.app", "");
  std::filesystem::create_directories(m.applications() + "/Tool.v2.app");
  std::vector<std::string> found = get_manual_apps();
  std::ranges::sort(found);
  EXPECT_EQ(found, (std::vector<std::string>{"Plain", "Tool.v2"}));
}

TEST(GetManualApps, EmptyWithoutApplicationFolders) {
  FakeMachine m;
  // Starts from the fake machine's locations and clears just the folders, so nothing else differs
  // from the other tests.
  inventory::Locations none = inventory::locations();
  none.application_folders.clear();
  inventory::ScopedLocations scoped(none);
  EXPECT_TRUE(get_manual_apps().empty());
}

class ManualAppsFromBackup : public ::testing::Test {
 protected:
  // Builds the path that get_manual_apps_from_backup() derives from the same target, timestamp and
  // profile. A test must write here for the function to find its file.
  std::string file(const std::string& timestamp = "20240101-120000") {
    return *profile_root(target.path(), "standard") + "/inventories/" + timestamp + "/manual_apps.txt";
  }
  testing::TempDir target;
};

// Only the line ending is removed, so "Bar\r" becomes "Bar" but "  Foo  " keeps its spaces. Lines
// of nothing but white space are dropped.
TEST_F(ManualAppsFromBackup, KeepsLinesUnchangedAndSkipsBlankOnes) {
  testing::write_file(file(), "  Foo  \n\n \t \nBar\r\nBaz");
  auto names = get_manual_apps_from_backup(target.path(), "20240101-120000", "standard");
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"  Foo  ", "Bar", "Baz"}));
}

TEST_F(ManualAppsFromBackup, Refusals) {
  // The timestamp is used as a folder name and not read as a date, so each case can name its own
  // folder. Unlike the App Store listing, a stored file with an invalid byte is refused as a
  // whole.
  testing::write_file(file("bad-utf8"), "Foo\n\xff");
  testing::write_file(target / "elsewhere.txt", "secret");
  std::filesystem::create_directories(std::filesystem::path(file("linked")).parent_path());
  // The link's target is readable, so the expected error shows that the link is not followed and
  // "secret" is not returned.
  ASSERT_EQ(::symlink((target / "elsewhere.txt").c_str(), file("linked").c_str()), 0);

  // ".." and "a/b" are refused as path components, before they could lead out of the inventories
  // folder. A missing file gets its own text instead of the general read error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"..", "Unsafe path component: \"..\""},
      {"a/b", "Unsafe path component: \"a/b\""},
      {"missing", "File manual_apps.txt not found"},
      {"bad-utf8", "Error reading file: stream did not contain valid UTF-8"},
      {"linked", "Error reading file: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& [timestamp, error] : cases) {
    SCOPED_TRACE(timestamp);
    auto names = get_manual_apps_from_backup(target.path(), timestamp, "standard");
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error(), error);
  }
}

}  // namespace
}  // namespace tessary
