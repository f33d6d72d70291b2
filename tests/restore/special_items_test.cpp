/*
 * Runs the Homebrew cache restore, the Safari settings restore and the copy-then-merge step
 * against real files in a temporary folder. Tests build a source tree, usually pack it, run the
 * restore and compare the merge counts or error text with what is on disk. In the Safari fixture
 * archive_with() must come before run(), which packs the tree made there and restores into the
 * home folder it created.
 */
#include "restore/special_items.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "restore/merge.h"
#include "restore/restore_support.h"
#include "support/backup_tree.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

using restore::MergeCounts;

TEST(HomebrewCache, EitherRootNameLandsInTheCacheFolder) {
  for (const char* root : {"Homebrew", "cache"}) {
    SCOPED_TRACE(root);
    // A new folder for each root name: a file left by the first pass would be counted as skipped
    // in the second.
    TempDir t;
    write_file(t / ("src/" + std::string(root) + "/downloads/pkg.tar.gz"), "pkg");
    make_archive(t / ("src/" + std::string(root)), t / "cache.aar");
    ::mkdir((t / "home").c_str(), 0700);

    auto r = restore_homebrew_cache(t.path(), "cache.aar", t / "home", false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (MergeCounts{1, 0}));
    EXPECT_EQ(read_file(t / "home/Library/Caches/Homebrew/downloads/pkg.tar.gz"), "pkg");
    EXPECT_TRUE(names_with_prefix(t / "home/Library/Caches", ".tessary-merge").empty());
  }
}

TEST(HomebrewCache, TypeConflictIsFoundBeforeCopying) {
  TempDir t;
  // The fake tool exits 0 and records its calls, so the empty list at the end shows that no copy
  // had begun when the conflict was found.
  FakeTool ditto(t.path(), platform::Tool::Ditto, "exit 0");
  write_file(t / "src/Homebrew/x", "x");
  make_archive(t / "src/Homebrew", t / "cache.aar");
  write_file(t / "home/Library/Caches/Homebrew", "a file");

  auto r = restore_homebrew_cache(t.path(), "cache.aar", t / "home", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Directory/type conflict at " + (t / "home/Library/Caches/Homebrew"));
  EXPECT_TRUE(ditto.calls().empty());
}

TEST(CopyThenMerge, FailedCopyIsReportedAndCleanedUp) {
  TempDir t;
  // Both the exit status and the stderr text must reappear in the expected error.
  FakeTool ditto(t.path(), platform::Tool::Ditto, "echo no room >&2; exit 1");
  write_file(t / "src/item", "x");
  auto r = restore::copy_then_merge(t / "src/item", t / "dest/item", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Copy restore data failed (exit status: 1):  no room");
  EXPECT_TRUE(names_with_prefix(t / "dest", ".tessary").empty());
}

class SafariRestore : public ::testing::Test {
 protected:
  void archive_with(const std::vector<std::string>& files) {
    ::mkdir((t_ / "src").c_str(), 0700);
    ::mkdir((t_ / "src/safari_backup").c_str(), 0700);
    // The text names the file's own path, so a file that lands in the wrong place shows in the
    // comparison.
    for (const auto& f : files) write_file(t_ / ("src/safari_backup/" + f), "archived " + f);
    ::mkdir((t_ / "home").c_str(), 0700);
  }
  Result<MergeCounts> run(bool overwrite) {
    // Packing waits until here so that a test can still add to the source tree after
    // archive_with(), as the symlink test does.
    make_archive(t_ / "src/safari_backup", t_ / "safari.aar");
    return restore_safari_settings(t_.path(), "safari.aar", t_ / "home", overwrite);
  }
  TempDir t_;
};

TEST_F(SafariRestore, OnlyTheRowsPresentAreRestored) {
  archive_with({"Bookmarks.plist", "Preferences/com.apple.Safari.plist"});
  auto r = run(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (MergeCounts{2, 0}));
  EXPECT_EQ(read_file(t_ / "home/Library/Safari/Bookmarks.plist"), "archived Bookmarks.plist");
  EXPECT_EQ(
      read_file(t_ /
                "home/Library/Containers/com.apple.Safari/Data/Library/Preferences/com.apple.Safari.plist"),
      "archived Preferences/com.apple.Safari.plist");
}

TEST_F(SafariRestore, ExistingFileStaysWithoutOverwrite) {
  archive_with({"Bookmarks.plist"});
  write_file(t_ / "home/Library/Safari/Bookmarks.plist", "mine");
  auto r = run(false);
  ASSERT_TRUE(r) << r.error();
  // The first number counts restored entries, the second skipped ones; the one archived file meets
  // an existing one, hence 0 and 1.
  EXPECT_EQ(*r, (MergeCounts{0, 1}));
  EXPECT_EQ(read_file(t_ / "home/Library/Safari/Bookmarks.plist"), "mine");
}

TEST_F(SafariRestore, NoKnownEntry) {
  archive_with({"History.db"});
  auto r = run(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No Safari settings found in archive");
}

TEST_F(SafariRestore, LinkEndsTheRestoreAfterTheRowsBefore) {
  archive_with({"Bookmarks.plist"});
  ::symlink("/etc/passwd", (t_ / "src/safari_backup/TopSites.plist").c_str());
  auto r = run(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Safari item is a symlink: TopSites.plist");
  // Nothing is rolled back: the bookmarks were in place before the link was reached, and they
  // stay.
  EXPECT_TRUE(entry_exists(t_ / "home/Library/Safari/Bookmarks.plist"));
  EXPECT_FALSE(entry_exists(t_ / "home/Library/Safari/TopSites.plist"));
}

}  // namespace
}  // namespace tessary::testing
