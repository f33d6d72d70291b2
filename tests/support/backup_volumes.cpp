/*
 * Prepares tests that back up folders onto mounted volumes: a fixture that resets the cancellation
 * flags, a helper that saves a profile for given folders, and a sample tree with many kinds of
 * entries and attributes. The helpers report errors as test failures and return nothing, so a
 * caller goes on after a failure unless it checks for one.
 */
#include "support/backup_volumes.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/acl.h"
#include "platform/file_flags.h"
#include "platform/xattr.h"
#include "services/cancel.h"
#include "store/profiles.h"
#include "support/temp_dir.h"

namespace tessary::testing {

void BackupVolumeTest::SetUp() {
  MountNamespaceTest::SetUp();
  // The flags outlive a single test, so a cancellation left set would reach the next test in the
  // same process.
  BACKUP_CANCELLED = false;
  VERIFY_CANCELLED = false;
}

void BackupVolumeTest::TearDown() {
  BACKUP_CANCELLED = false;
  VERIFY_CANCELLED = false;
  MountNamespaceTest::TearDown();
}

std::string BackupVolumeTest::mount_source_volume(const std::string& name) {
  // 4 GiB, above the 2 GiB that extraction wants free; ull keeps the shift from overflowing an
  // int.
  return mount_volume(name, VolumeFs::Btrfs, 4ull << 30);
}

void save_folders_profile(const std::string& target, const std::vector<std::string>& directories) {
  ProfileStore store;
  // A new store already brings a profile; this edits the first one in place.
  BackupConfig& config = store.profiles.front();
  config.target_volume = target;
  config.directories = directories;
  config.backup_homebrew = config.backup_mas = config.backup_vscode_settings = false;
  config.backup_chatgpt_settings = config.backup_codex_settings = false;
  auto saved = save_profile_store(store);
  ASSERT_TRUE(saved) << saved.error();
}

void make_sample_tree(const std::string& root, const std::string& big) {
  // write_file also creates the folders on the way, which the mkdir, link and attribute calls
  // below rely on.
  write_file(root + "/notiz.txt", "Einkaufsliste\n");
  write_file(root + "/leer", "");
  write_file(root + "/Ordner/Tief/daten.bin", big);
  write_file(root + "/Ordner/Übersicht.md", "# Übersicht\n");
  ASSERT_EQ(::mkdir((root + "/Leerer Ordner").c_str(), 0750), 0);
  // The target is relative, so the link still resolves when the whole tree is restored elsewhere.
  ASSERT_EQ(::symlink("Ordner/Übersicht.md", (root + "/verweis").c_str()), 0);
  // Both names share one inode, so the attribute set on notiz.txt next also shows on
  // zweitname.txt.
  ASSERT_EQ(::link((root + "/notiz.txt").c_str(), (root + "/Ordner/zweitname.txt").c_str()), 0);
  ASSERT_TRUE(platform::set_xattr(root + "/notiz.txt", "color", "blue"));
  ASSERT_TRUE(platform::set_xattr(root + "/Ordner", "note", "folder"));
  ASSERT_TRUE(platform::apply_acl_text(root + "/Ordner/Übersicht.md",
                                       "user::rw-\nuser:65534:r--\ngroup::r--\nmask::r--\nother::---\n"));
  ASSERT_TRUE(platform::write_flags(root + "/leer", platform::kUfNodump));
}

}  // namespace tessary::testing
