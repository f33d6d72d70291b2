// The inventory, Homebrew-cache and Safari items of a backup, archived onto a btrfs target.
#include "backup/extra_items.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/apple_archive.h"
#include "archive/archive_digest.h"
#include "archive/ram_parts.h"
#include "inventory/parsers.h"
#include "services/cancel.h"
#include "store/resume_journal.h"
#include "support/backup_volumes.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace tessary::backup {
namespace {

std::vector<std::string> item_names(const std::vector<BackupItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.path);
  return out;
}

// Lists the paths stored in an archive. ASSERT_TRUE cannot be used in a function that returns a
// value, so an unreadable archive records a failure and gives an empty list.
std::vector<std::string> entry_paths(const std::string& archive) {
  std::vector<std::string> out;
  auto index = apple_archive::inspect(archive);
  EXPECT_TRUE(index) << index.error();
  if (index)
    for (const auto& [p, _] : *index) out.push_back(p);
  return out;
}

// Mounts a btrfs target and fills in a run whose data and inventory folders both lie on it. No
// item is selected yet: each test switches on the inventories, the cache or Safari, calls
// add_extra_items and then looks at the items, the archives and the log.
class ExtraItems : public testing::BackupVolumeTest {
 protected:
  void SetUp() override {
    BackupVolumeTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before a volume is mounted.
    if (IsSkipped() || HasFatalFailure()) return;
    target = mount_volume("Backup", testing::VolumeFs::Btrfs, 10ull << 30);
    ASSERT_FALSE(target.empty());
    run.window = sink;
    run.target = target;
    run.data_dir = target + "/tessary/data/20261216-100000";
    run.inventory_dir = target + "/tessary/inventories/20261216-100000";
    // Hands each path back unchanged, so the paths and sizes expected below are those of the files
    // the tests write.
    run.frozen = [](std::string_view p) -> Result<std::string> { return std::string(p); };
    std::filesystem::create_directories(run.data_dir);
    std::filesystem::create_directories(run.inventory_dir);
  }

  std::vector<std::string> logs() const { return sink->texts("backup-log"); }

  // Holds the readiness answer of ram_parts at true for the whole test, so the results do not
  // depend on the machine.
  ram_parts::ScopedReadyOverride memory{true};
  std::shared_ptr<testing::RecordingSink> sink = testing::make_recording_sink();
  testing::TempDir home;
  std::string target;
  ExtraItemsRun run;
};

TEST_F(ExtraItems, OnlyTheAppStoreInventory) {
  const std::string text = "497799835  Xcode  (15.0)\n409183694  Keynote  (13.1)";
  // The other inventories stay unset, and an unset one produces neither an item nor a file.
  run.inventories.mas = text;
  std::vector<BackupItem> items;
  auto r = add_extra_items(run, items);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(item_names(items), std::vector<std::string>{"mas-apps"});
  const std::string archive = run.data_dir + "/mas-apps.aarset";
  EXPECT_EQ(items[0].archive, "mas-apps.aarset");
  EXPECT_EQ(items[0].hash, hash_file(archive).value_or(""));
  EXPECT_EQ(items[0].archive_size_bytes, std::filesystem::file_size(archive));
  // The source size is that of the text itself, while the archive size above is that of the file
  // on the target.
  EXPECT_EQ(items[0].source_size_bytes, text.size());
  // The text is stored twice: as a plain file in the inventory folder and inside the archive,
  // which is read back two lines below.
  EXPECT_EQ(testing::read_file(run.inventory_dir + "/mas_apps.txt"), text);
  EXPECT_FALSE(std::filesystem::exists(run.inventory_dir + "/Brewfile"));
  EXPECT_EQ(restore::read_inventory(archive, "mas_apps.txt"), text);
  // The journal in the data folder must hold exactly the items returned, because a resumed backup
  // relies on it to know what is finished.
  EXPECT_EQ(load_resume_entries(run.data_dir), items);
}

TEST_F(ExtraItems, AllInventoriesInTheirOrder) {
  // Assigned in a different order from the one expected below, which is Homebrew, App Store, then
  // VS Code.
  run.inventories.vscode = "ms-python.python\nacme.tool";
  run.inventories.homebrew = "tap \"acme/tools\"\nbrew \"wget\"\n";
  // Empty but set: this inventory still gets an item, unlike one that was never set.
  run.inventories.mas = "";
  // An item from earlier in the backup must stay first and unchanged, since the new ones are
  // appended.
  std::vector<BackupItem> items = {{"~/Dokumente", "d.aarset", std::string(64, 'a'), 1, 1}};
  auto r = add_extra_items(run, items);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(item_names(items),
            (std::vector<std::string>{"~/Dokumente", "homebrew-packages", "mas-apps", "vscode-extensions"}));
  EXPECT_EQ(testing::read_file(run.inventory_dir + "/Brewfile"), *run.inventories.homebrew);
  // The Homebrew text goes to the inventory folder under two names, but its archive holds only
  // homebrew_packages.txt.
  EXPECT_EQ(testing::read_file(run.inventory_dir + "/homebrew_packages.txt"), *run.inventories.homebrew);
  EXPECT_EQ(restore::read_inventory(run.data_dir + "/vscode-extensions.aarset", "vscode_extensions.txt"),
            *run.inventories.vscode);
  EXPECT_EQ(entry_paths(run.data_dir + "/homebrew-packages.aarset"),
            std::vector<std::string>{"homebrew_packages.txt"});
}

TEST_F(ExtraItems, AnInventoryItsParserRefusesEndsTheRun) {
  // The missing quotes make the parser refuse this line. Its message becomes the error of the
  // whole run.
  run.inventories.homebrew = "brew wget\n";
  std::vector<BackupItem> items;
  auto r = add_extra_items(run, items);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Package name must be quoted");
  EXPECT_TRUE(items.empty());
  // The refusal comes before anything is written, so no archive or journal is left in the data
  // folder.
  EXPECT_TRUE(std::filesystem::is_empty(run.data_dir));
}

TEST_F(ExtraItems, HomebrewCache) {
  // Selected without a path, which stands for a cache that was not found. The run succeeds with a
  // log line and no item.
  run.homebrew_cache = true;
  std::vector<BackupItem> items;
  ASSERT_TRUE(add_extra_items(run, items));
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(logs(),
            (std::vector<std::string>{"Checking Homebrew cache...",
                                      "⚠️ Kein lokaler Homebrew-Cache gefunden – übersprungen; "
                                      "Option bleibt für künftige Backups "
                                      "aktiv."}));

  // Drops the lines of the first run, so that the count of three below covers the second run
  // alone.
  sink->clear();
  const std::string cache = home / "Library/Caches/Homebrew";
  // 1,048,576 + 524,288 = 1,572,864 bytes, which the log shows as 1.5 MB, counting 1024 * 1024
  // bytes to the MB.
  testing::write_file(cache + "/downloads/wget.tar.gz", std::string(1048576, 'w'));
  testing::write_file(cache + "/api/formula.json", std::string(524288, 'j'));
  run.homebrew_cache_path = cache;
  auto r = add_extra_items(run, items);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(item_names(items), std::vector<std::string>{"homebrew-cache"});
  EXPECT_EQ(items[0].source_size_bytes, 1572864u);
  const auto lines = logs();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Archiving Homebrew cache (1.5 MB)...");
  EXPECT_TRUE(lines[2].starts_with("✅ Homebrew cache archived: ")) << lines[2];
  // The stored paths begin with the cache folder's own name and not with its full path. Folders
  // have entries of their own.
  EXPECT_EQ(entry_paths(run.data_dir + "/homebrew-cache.aarset"),
            (std::vector<std::string>{"Homebrew", "Homebrew/api", "Homebrew/api/formula.json",
                                      "Homebrew/downloads", "Homebrew/downloads/wget.tar.gz"}));

  // A cache inside the target's backup folder is refused.
  run.homebrew_cache_path = target + "/tessary";
  // The folder contains the data folder being written, so archiving it would take in the backup's
  // own output.
  EXPECT_EQ(add_extra_items(run, items).error(), "Backup-Ziel und Quelldaten dürfen nicht ineinander liegen");
}

TEST_F(ExtraItems, SafariCopiesWhatIsThere) {
  run.safari = true;
  const std::string safari = home / "Library/Safari";
  testing::write_file(safari + "/Bookmarks.plist", "bookmarks");
  testing::write_file(safari + "/Extensions/list.plist", "ext");
  const std::string prefs = home / "Library/Preferences/com.apple.Safari.plist";
  testing::write_file(prefs, "prefs");
  // Two places exist, a folder and a single file. The container in the middle was never created
  // and is passed over without an error.
  run.safari_paths = {safari, home / "Library/Containers/com.apple.Safari", prefs};
  std::vector<BackupItem> items;
  auto r = add_extra_items(run, items);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(item_names(items), std::vector<std::string>{"safari-settings"});
  // The lengths of the three contents: "bookmarks", "ext" and "prefs".
  EXPECT_EQ(items[0].source_size_bytes, 9u + 3u + 5u);
  // The 2 counts the places copied, not the three files in them.
  EXPECT_EQ(logs(), (std::vector<std::string>{"Backing up Safari settings...",
                                              "✅ Safari settings archived: 2 files/folders"}));
  // Everything is collected under safari_backup by its last path component, so the folder and the
  // preferences file end up side by side.
  EXPECT_EQ(entry_paths(run.data_dir + "/safari-settings.aarset"),
            (std::vector<std::string>{
                "safari_backup", "safari_backup/Safari", "safari_backup/Safari/Bookmarks.plist",
                "safari_backup/Safari/Extensions", "safari_backup/Safari/Extensions/list.plist",
                "safari_backup/com.apple.Safari.plist"}));
  EXPECT_EQ(load_resume_entries(run.data_dir), items);

  // Nothing of Safari there at all.
  items.clear();
  run.safari_paths = {home / "Library/Containers/com.apple.Safari"};
  // Unlike a missing Homebrew cache, which is logged and skipped, a Safari selection that finds no
  // data fails the run.
  EXPECT_EQ(add_extra_items(run, items).error(),
            "Safari-Sicherung ausgewählt, aber keine Safari-Daten gefunden");
  EXPECT_TRUE(items.empty());
}

}  // namespace
}  // namespace tessary::backup
