// The whole road: a real backup run on loop volumes, then a restore of its items into an emptied user
// folder, compared with the sources entry for entry, metadata included.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/ram_parts.h"
#include "archive/readback.h"
#include "archive/scanner.h"
#include "backup/backup.h"
#include "platform/acl.h"
#include "platform/file_flags.h"
#include "platform/home_dir.h"
#include "platform/xattr.h"
#include "restore/restore.h"
#include "store/profiles.h"
#include "support/backup_tree.h"
#include "support/backup_volumes.h"
#include "support/mount_namespace.h"
#include "support/recording_sink.h"
#include "support/same_tree.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

// Must name the place where SetUp mounts the volume called Backup.
constexpr const char* kTarget = "/Volumes/Backup";

// Gives each test a source volume with a small user folder, a target volume and a saved profile
// naming the two sources.
class BackupThenRestore : public BackupVolumeTest {
 protected:
  void SetUp() override {
    BackupVolumeTest::SetUp();
    // A skip or fatal failure in the base class only leaves that function, so it has to be asked
    // for here before mounting anything.
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string volume =
        mount_volume("Daten", VolumeFs::Btrfs, 4ull << 30);  // extraction wants 2 GiB free
    ASSERT_FALSE(volume.empty());
    ASSERT_FALSE(mount_volume("Backup", VolumeFs::Btrfs, 32ull << 30).empty());
    user_ = volume + "/anna";
    // Lies on the same volume as user_, because rename cannot move a folder across file systems.
    original_ = volume + "/anna-vorher";
    make_sample_tree(user_ + "/Dokumente", std::string(300000, 'x'));
    // Set only after the tree is filled. Restoring it means putting entries into a folder whose
    // final mode forbids writing.
    ASSERT_EQ(::chmod((user_ + "/Dokumente/Ordner/Tief").c_str(), 0555), 0);
    write_file(user_ + "/.zshrc", "export EDITOR=vim\n");
    if (HasFatalFailure()) return;
    directories_ = {user_ + "/Dokumente", user_ + "/.zshrc"};
    save_folders_profile(kTarget, directories_);
  }

  // Must stay above home_scope_, which reads its path when built and is destroyed before the
  // folder goes.
  TempDir home_;
  platform::ScopedHomeDir home_scope_{home_.path()};
  ram_parts::ScopedReadyOverride memory_{true};
  std::string user_;
  std::string original_;
  std::vector<std::string> directories_;
};

TEST_F(BackupThenRestore, EveryEntryComesBackAsItWas) {
  auto backup = backup::create_backup_impl(kTarget, directories_, make_recording_sink(), false, std::nullopt,
                                           "standard");
  ASSERT_TRUE(backup) << backup.error();
  // Renaming keeps the sources with all their metadata as the reference, while the empty folder
  // made next takes over the path that the restore writes to.
  ASSERT_EQ(::rename(user_.c_str(), original_.c_str()), 0);
  ASSERT_EQ(::mkdir(user_.c_str(), 0755), 0);

  auto sink = make_recording_sink();
  auto r = restore_items_impl(kTarget, backup->timestamp, directories_, false, sink, "standard");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->restored, directories_);
  // A restore can succeed as a whole and still list errors for single items, so the list is
  // checked separately.
  EXPECT_EQ(r->errors, std::vector<std::string>{});
  expect_same_tree(user_ + "/Dokumente", original_ + "/Dokumente");
  expect_same_tree(user_ + "/.zshrc", original_ + "/.zshrc");

  // Again, without overwriting: everything is there, so everything is skipped and nothing changes.
  auto again = restore_items_impl(kTarget, backup->timestamp, directories_, false, sink, "standard");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->restored.empty());
  // Skips are summed up in one line per source. The lone file counts as 1 and the sample tree as
  // 6, so a change to make_sample_tree changes this text.
  EXPECT_EQ(again->skipped, (std::vector<std::string>{directories_[0] + ": 6 existing entries skipped",
                                                      directories_[1] + ": 1 existing entries skipped"}));
  expect_same_tree(user_ + "/Dokumente", original_ + "/Dokumente");
}

}  // namespace
}  // namespace tessary::testing
