/*
 * Checks how the settings files of five applications are found in a home folder and then added to
 * a backup's folder list. discover() looks up the known places of the applications switched on and
 * returns what exists as "~/" paths; append_sources() then adds those that no listed folder covers
 * yet. The tests build a temporary home with the fixture's helpers, so links, odd names and
 * missing files lie just where the lookup goes. A failed lookup ends the discovery with an error
 * and no partial result.
 */
#include "inventory/app_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/home_dir.h"
#include "support/as_nobody.h"
#include "support/temp_dir.h"

namespace tessary::app_settings {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Only Chrome and Firefox need switching on: the other three are on in a default BackupConfig,
// which the last test shows.
BackupConfig all_on() {
  BackupConfig config;
  config.backup_chrome_settings = true;
  config.backup_firefox_settings = true;
  return config;
}

class AppSettings : public ::testing::Test {
 protected:
  std::string at(const std::string& rel) const { return home / rel; }
  void file(const std::string& rel) { write_file(at(rel), "x"); }
  void folder(const std::string& rel) { fs::create_directories(at(rel)); }
  void link(const std::string& target, const std::string& rel) {
    // symlink() creates no folders, so the parent has to exist first. The target is stored as
    // given and may point at nothing.
    fs::create_directories(fs::path(at(rel)).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0);
  }

  TempDir home;
};

// Switched-off applications are left out of the result, whereas switched-on ones without files
// stay with an empty path list, in a fixed order.
TEST_F(AppSettings, NothingSwitchedOnFindsNothingAndEmptyEntriesStay) {
  BackupConfig off;
  off.backup_vscode_settings = off.backup_chatgpt_settings = off.backup_codex_settings = false;
  auto none = discover(home.path(), off);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  auto empty = discover(home.path(), all_on());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (std::vector<SettingsSources>{{"vscode", "VS Code", {}},
                                                  {"chatgpt", "ChatGPT", {}},
                                                  {"codex", "Codex", {}},
                                                  {"chrome", "Google Chrome", {}},
                                                  {"firefox", "Firefox", {}}}));
}

TEST_F(AppSettings, FindsEachApplicationsFiles) {
  folder("Library/Application Support/Code/User");
  // The link's target does not exist, yet the path is found: the link itself counts, not what it
  // points at.
  link("missing-target", ".vscode/argv.json");
  file("Library/Preferences/com.openai.chat.plist");
  file(".codex/config.toml");
  file(".codex/AGENTS.md");
  // Names ending in ".config.toml" are taken whatever they are, here two files and a folder.
  // config.toml.bak ends differently and is left out.
  file(".codex/work.config.toml");
  file(".codex/.config.toml");
  folder(".codex/x.config.toml");
  file(".codex/config.toml.bak");
  // Of the entries in skills, .system is left out, while the hidden file and the folder tool are
  // both taken.
  file(".codex/skills/.system/a");
  file(".codex/skills/.hidden");
  folder(".codex/skills/tool");
  const std::string chrome = "Library/Application Support/Google/Chrome/";
  file(chrome + "Local State");
  file(chrome + "Real/Preferences");
  // Default is a link and so no profile, which keeps the Preferences behind it out. Real is not
  // found either, since its name is not one a profile has.
  link(at(chrome + "Real"), chrome + "Default");
  file(chrome + "Profile 1/Bookmarks");
  folder(chrome + "Profile 1/Extensions");
  // "Profile" without a number and "System Profile" are both passed over, unlike "Profile 1".
  file(chrome + "Profile/Preferences");
  file(chrome + "System Profile/Preferences");
  const std::string firefox = "Library/Application Support/Firefox/";
  file(firefox + "profiles.ini");
  file(firefox + "Profiles/b.default/prefs.js");
  file(firefox + "Profiles/b.default/places.sqlite");
  folder(firefox + "Profiles/a.other/bookmarkbackups");
  // A loose file and a linked folder are not profiles, so the files of b.default appear once,
  // under its own name.
  file(firefox + "Profiles/loose.txt");
  link(at(firefox + "Profiles/b.default"), firefox + "Profiles/c.linked");

  auto found = discover(home.path(), all_on());
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 5u);
  EXPECT_EQ((*found)[0].paths,
            (std::vector<std::string>{"~/Library/Application Support/Code/User", "~/.vscode/argv.json"}));
  // config.toml is listed here and again under Codex: discover() keeps such repeats, and
  // append_sources() drops them.
  EXPECT_EQ((*found)[1].paths, (std::vector<std::string>{"~/Library/Preferences/com.openai.chat.plist",
                                                         "~/.codex/config.toml"}));
  EXPECT_EQ((*found)[2].paths,
            (std::vector<std::string>{"~/.codex/AGENTS.md", "~/.codex/config.toml", "~/.codex/.config.toml",
                                      "~/.codex/work.config.toml", "~/.codex/x.config.toml",
                                      "~/.codex/skills/.hidden", "~/.codex/skills/tool"}));
  EXPECT_EQ((*found)[3].paths,
            (std::vector<std::string>{"~/" + chrome + "Local State", "~/" + chrome + "Profile 1/Bookmarks",
                                      "~/" + chrome + "Profile 1/Extensions"}));
  // Profiles come sorted by name, so a.other is first although it was made after b.default. Within
  // a profile the order is not alphabetical: prefs.js precedes places.sqlite.
  EXPECT_EQ((*found)[4].paths,
            (std::vector<std::string>{"~/" + firefox + "profiles.ini",
                                      "~/" + firefox + "Profiles/a.other/bookmarkbackups",
                                      "~/" + firefox + "Profiles/b.default/prefs.js",
                                      "~/" + firefox + "Profiles/b.default/places.sqlite"}));
}

TEST_F(AppSettings, FailuresEndTheWholeDiscovery) {
  // With .codex being a file, looking up .codex/AGENTS.md fails with ENOTDIR. This is not taken as
  // absence, so the call fails instead of returning an empty list.
  file(".codex");
  BackupConfig codex_only;
  codex_only.backup_vscode_settings = codex_only.backup_chatgpt_settings = false;
  auto blocked = discover(home.path(), codex_only);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            "App-Einstellungen " + at(".codex/AGENTS.md") + ": Not a directory (os error 20)");
  // With ChatGPT on, its shared Codex path is the first to meet the file.
  auto shared = discover(home.path(), BackupConfig{});
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(),
            "App-Einstellungen " + at(".codex/config.toml") + ": Not a directory (os error 20)");
}

TEST_F(AppSettings, SkillPathsThatAreNotUtf8AreRefused) {
  file(".codex/skills/\xff");
  auto bad = discover(home.path(), BackupConfig{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Ungültiger Skill-Pfad");

  // relative_source() turns a path below the home folder into its "~/" form, with a//b collapsing
  // to ~/a/b. It refuses a path that is not UTF-8 as well as one outside the home folder.
  EXPECT_EQ(relative_source(home.path(), home / "a/\xff").error(), "Ungültiger Konfigurationspfad");
  EXPECT_EQ(relative_source(home.path(), "/elsewhere/x").error(),
            "Einstellungspfad liegt außerhalb des Benutzerordners: /elsewhere/x");
  EXPECT_EQ(relative_source(home.path(), home / "a//b").value(), "~/a/b");
}

TEST_F(AppSettings, UnreadableFoldersAreReportedForAnUnprivilegedUser) {
  // Lets other users pass through the home folder, so that the refusals below come from the
  // folders under test.
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  file(".codex/AGENTS.md");
  folder(".codex/skills");
  // Mode 0300 gives no one read permission, so the folder cannot be listed. Root would get past
  // that, hence the switch to an unprivileged user.
  ASSERT_EQ(::chmod(at(".codex/skills").c_str(), 0300), 0);
  auto listed = testing::as_nobody([&] { return testing::outcome(entries(at(".codex/skills"))); });
  EXPECT_EQ(listed, at(".codex/skills") + ": Permission denied (os error 13)");

  // Without search permission on .codex the lookup of a name inside it fails. exists() must report
  // that, since "not there" would silently drop the file from a backup.
  ASSERT_EQ(::chmod(at(".codex").c_str(), 0600), 0);
  auto queried = testing::as_nobody([&] { return testing::outcome(exists(at(".codex/AGENTS.md"))); });
  EXPECT_EQ(queried, "App-Einstellungen " + at(".codex/AGENTS.md") + ": Permission denied (os error 13)");
}

TEST_F(AppSettings, AppendSourcesSkipsWhatTheListAlreadyCovers) {
  folder("Library/Preferences");
  folder("Real");
  link(at("Real"), "Linked");
  const std::vector<SettingsSources> sources = {
      {"chatgpt",
       "ChatGPT",
       {"~/Library/Preferences/com.openai.chat.plist", "~/.codex/config.toml", "~/Linked/x"}},
      {"codex", "Codex", {"~/.codex/config.toml", "~/.codex/./AGENTS.md", "~/Real/y"}},
  };
  // Coverage is judged on normalised paths: the absolute Library covers the "~/Library" plist,
  // "~/.codex//AGENTS.md" covers "~/.codex/./AGENTS.md", and "~/Real" covers "~/Real/y".
  // "~/Linked" is a link and covers nothing, so "~/Linked/x" is added even though its target
  // folder is listed.
  std::vector<std::string> directories = {home / "Library", "~/Linked", "~/.codex//AGENTS.md", "~/Real"};
  auto appended = append_sources(directories, sources, home.path());
  // Only the additions are returned, while the list itself keeps its old entries in front.
  // config.toml is named by both sources but added once, because the first addition already covers
  // the second.
  EXPECT_EQ(appended, (std::vector<std::string>{"~/.codex/config.toml", "~/Linked/x"}));
  EXPECT_EQ(directories, (std::vector<std::string>{home / "Library", "~/Linked", "~/.codex//AGENTS.md",
                                                   "~/Real", "~/.codex/config.toml", "~/Linked/x"}));

  // A linked Library covers nothing.
  fs::rename(at("Library"), at("RealLibrary"));
  link(at("RealLibrary"), "Library");
  std::vector<std::string> through_link = {home / "Library"};
  EXPECT_EQ(append_sources(through_link, sources, home.path()).front(),
            "~/Library/Preferences/com.openai.chat.plist");

  // "~" is the home folder and covers everything inside it.
  std::vector<std::string> whole = {"~"};
  EXPECT_TRUE(append_sources(whole, sources, home.path()).empty());

  // "~//Library" is "/Library", as the backup reads it: it covers nothing in the home folder.
  fs::remove(at("Library"));
  // With the real folder back in place, only the spelling "~//Library" is left to decide the
  // result.
  fs::rename(at("RealLibrary"), at("Library"));
  std::vector<std::string> rooted = {"~//Library"};
  EXPECT_EQ(append_sources(rooted, sources, home.path()).front(),
            "~/Library/Preferences/com.openai.chat.plist");
}

TEST_F(AppSettings, CommandUsesTheDefaultOptionsOnTheHomeFolder) {
  file("Library/Preferences/com.microsoft.VSCode.plist");
  // These bookmarks would be found if Chrome were on; the three entries below show that it is off
  // by default.
  folder("Library/Application Support/Google/Chrome/Default/Bookmarks");
  // get_app_settings_sources() takes no folder, so the home directory has to be replaced before
  // the call and stay replaced during it.
  platform::ScopedHomeDir scoped(home.path());
  auto found = get_app_settings_sources();
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ(
      json::compact((*found)[0].to_json()),
      R"({"id":"vscode","name":"VS Code","paths":["~/Library/Preferences/com.microsoft.VSCode.plist"]})");
  EXPECT_EQ((*found)[1].id, "chatgpt");
  EXPECT_EQ((*found)[2].id, "codex");
}

}  // namespace
}  // namespace tessary::app_settings
