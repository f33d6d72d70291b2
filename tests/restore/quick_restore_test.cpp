/*
 * Runs the quick restore, which chooses its items by itself, against real archives and a machine
 * imitated by shell scripts. The fixture prepares a home, the scripts and a backup; a test adds
 * items and calls write(), which must come before the restore because it creates metadata.json.
 * What happened is then read from the result's lists, the files in the home and the log that the
 * fake brew keeps of its calls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "inventory/locations.h"
#include "restore/restore.h"
#include "restore/restore_support.h"
#include "support/backup_tree.h"
#include "support/fake_tool.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

// brew and code of a machine where nothing is installed yet and every install succeeds.
class QuickRestore : public RestoreTest {
 protected:
  // The base class has already made the target folder, in which backup_ creates its own. The
  // failing which and the replaced locations belong together: with only one of them, a brew
  // installed on the test machine could still be found.
  QuickRestore()
      : which_(t_.path(), platform::Tool::Which, "exit 1"),
        places_(inventory::Locations{{t_ / "bin"}, {t_ / "bin/code"}, {}, t_ / "users"}),
        backup_(target_) {
    ::mkdir((t_ / "bin").c_str(), 0755);
    // The calls append to one log, so their order can be checked. "list" answers 1, which means
    // not installed and makes the restore go on to the install.
    write_script(t_ / "bin/brew", "#!/bin/sh\necho \"$@\" >> " + (t_ / "brew.log") +
                                      "\ncase \"$1\" in list) exit 1;; esac\nexit 0\n");
    write_script(t_ / "bin/code", "#!/bin/sh\necho \"$@\" >> " + (t_ / "code.log") + "\nexit 0\n");
  }

  std::vector<std::string> brew_calls() {
    std::vector<std::string> out;
    for (auto line : split_lines(read_file(t_ / "brew.log"))) out.emplace_back(line);
    return out;
  }

  // A line break ends a line and starts no new one: "a\nb\n" gives "a" and "b", without an empty
  // third entry.
  static std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < s.size()) {
      size_t end = s.find('\n', start);
      if (end == std::string::npos) end = s.size();
      out.push_back(s.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  FakeTool which_;
  inventory::ScopedLocations places_;
  TestBackup backup_;
  std::shared_ptr<RecordingSink> sink_ = make_recording_sink();
};

// The list's fourteen names and Documents make the fifteen. With .zshrc skipped, 13 listed items,
// Documents and the two inventories give a restored_count of 16.
TEST_F(QuickRestore, FifteenEssentialsAndTheBrewfileTaps) {
  const std::vector<std::string> essentials = {".zshrc",        ".zprofile",
                                               ".zsh_history",  ".bashrc",
                                               ".bash_profile", ".bash_history",
                                               ".ssh",          ".gnupg",
                                               ".gitconfig",    ".config",
                                               ".config/git",   "Desktop",
                                               "Pictures",      "Library/LaunchAgents"};
  // Each item is archived right after its file is written, so the archive of .config does not yet
  // hold git. Otherwise .config/git could find its content already in place and be reported as
  // skipped.
  for (const auto& rel : essentials) {
    const std::string src = t_ / ("src/" + rel);
    write_file(src + "/content", rel);
    backup_.add("~/" + rel, src);
  }
  // Recorded by its absolute path inside this home; another user's Documents and Music are not essential.
  write_file(t_ / "src/Documents/d.txt", "d");
  backup_.add(home_ + "/Documents", t_ / "src/Documents");
  write_file(t_ / "other/alice/Documents/x", "x");
  backup_.add(t_ / "other/alice/Documents", t_ / "other/alice/Documents");
  write_file(t_ / "src/Music/m", "m");
  backup_.add("~/Music", t_ / "src/Music");
  backup_.add_inventory("homebrew-packages", "homebrew_packages.txt",
                        "tap \"homebrew/cask-fonts\"\nbrew \"git\"\nbrew \"git@2.40\"\nbrew \"ffmpeg\"\n"
                        "cask \"iterm2\"\ncask \"zoom\"\n");
  backup_.add_inventory("vscode-extensions", "vscode_extensions.txt",
                        "ms-python.python\nrust-lang.rust-analyzer\n");
  backup_.write();
  write_file(home_ + "/.zshrc", "mine");

  auto r = quick_restore_essentials_impl(target_, kTimestamp, "standard", sink_);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> restored;
  for (const auto& rel : essentials)
    if (rel != ".zshrc") restored.push_back("~/" + rel);
  // An item is reported under the path it was recorded with, here the absolute one.
  restored.push_back(home_ + "/Documents");
  restored.push_back("homebrew-packages: 3 essentials");
  restored.push_back("vscode-extensions: 2");
  EXPECT_EQ(r->restored, restored);
  EXPECT_EQ(r->skipped, (std::vector<std::string>{"~/.zshrc: 1 existing entries skipped"}));
  EXPECT_TRUE(r->errors.empty()) << r->errors.front();
  EXPECT_EQ(r->restored_count, restored.size());
  EXPECT_EQ(read_file(home_ + "/.zshrc"), "mine");
  EXPECT_EQ(read_file(home_ + "/Documents/d.txt"), "d");
  EXPECT_FALSE(entry_exists(home_ + "/Music"));
  EXPECT_EQ(brew_calls(),
            (std::vector<std::string>{"tap homebrew/cask-fonts", "list --formula --versions git",
                                      "install --formula git", "list --cask --versions iterm2",
                                      "install --cask iterm2"}));
  // The item loop's closing event comes before the Homebrew and extension steps.
  EXPECT_EQ(sink_->events().back().payload["message"], "Restore completed");
}

// ffmpeg is no essential, so Homebrew is skipped, while an empty extension list still counts as
// restored. Without a file item not even the closing event is sent.
TEST_F(QuickRestore, InventoriesOnly) {
  backup_.add_inventory("homebrew-packages", "homebrew_packages.txt", "brew \"ffmpeg\"\n");
  backup_.add_inventory("vscode-extensions", "vscode_extensions.txt", "");
  backup_.write();
  auto r = restore::quick_restore(backup_.data_dir(), home_, sink_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(to_json(*r).dump(),
            R"({"restored_count":1,"skipped_count":1,"error_count":0,"restored":["vscode-extensions: 0"],)"
            R"("skipped":["homebrew-packages: no missing essentials"],"errors":[]})");
  EXPECT_TRUE(sink_->events().empty());
}

// The call still succeeds; the absence of brew is only listed among the errors.
TEST_F(QuickRestore, NoHomebrew) {
  backup_.add_inventory("homebrew-packages", "homebrew_packages.txt", "tap \"a/b\"\n");
  backup_.write();
  ASSERT_EQ(::unlink((t_ / "bin/brew").c_str()), 0);
  auto r = restore::quick_restore(backup_.data_dir(), home_, sink_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->errors, std::vector<std::string>{"Homebrew not installed"});
}

TEST_F(QuickRestore, NothingToRestore) {
  write_file(t_ / "src/Music/m", "m");
  backup_.add("~/Music", t_ / "src/Music");
  backup_.write();
  auto r = quick_restore_essentials_impl(target_, kTimestamp, "standard", sink_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No restore items selected");
}

}  // namespace
}  // namespace tessary::testing
