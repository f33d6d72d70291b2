/*
 * Tries out the extraction of one backup item into a folder the caller picks, where the result is
 * kept and the home folder is left alone. The fixture writes a backup with a filled folder, an
 * empty one and a package list; its tests compare counts, paths, log lines and the folders left
 * behind. The last test uses a small mounted volume to make the extraction fail.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "restore/restore.h"
#include "restore/restore_support.h"
#include "support/backup_tree.h"
#include "support/mount_namespace.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

std::string real(const std::string& path) {
  // realpath allocates its answer, which must be freed; a path it cannot resolve becomes an empty
  // string.
  char* r = ::realpath(path.c_str(), nullptr);
  std::string out = r ? r : "";
  ::free(r);
  return out;
}

class TestRestore : public RestoreTest {
 protected:
  TestRestore() : backup_(target_) {
    write_file(t_ / "src/docs/a.txt", "abc");
    write_file(t_ / "src/docs/sub/b.txt", "de");
    ::symlink("a.txt", (t_ / "src/docs/link").c_str());
    ::mkdir((t_ / "src/empty").c_str(), 0755);
    backup_.add("~/docs", t_ / "src/docs");
    backup_.add("~/empty", t_ / "src/empty");
    backup_.add_inventory("homebrew-packages", "homebrew_packages.txt", "brew \"git\"\n");
    // The backup is written once all items and the inventory have been added, so each test starts
    // from a complete one.
    backup_.write();
    ::mkdir(dest_.c_str(), 0755);
  }

  TestBackup backup_;
  std::string dest_ = t_ / "dest";
  std::shared_ptr<RecordingSink> sink_ = make_recording_sink();
};

TEST_F(TestRestore, OneItemIsExtractedAndItsFolderKept) {
  auto r = test_restore_item_impl(target_, kTimestamp, "~/docs", dest_, sink_, "standard");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->item_path, "~/docs");
  EXPECT_EQ(r->archive, "item0.aar");
  // Results carry resolved paths, so the expected side is resolved too; a link in the temporary
  // path would otherwise break the comparison.
  EXPECT_EQ(r->dest_dir, real(dest_));
  // Only a.txt and sub/b.txt count, with 3 + 2 = 5 bytes. The symlink adds nothing to either
  // number.
  EXPECT_EQ(r->file_count, 2u);
  EXPECT_EQ(r->bytes_extracted, 5u);
  const auto kept = names_with_prefix(dest_, "test-restore-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(r->extracted_path, real(dest_) + "/" + kept.front());
  EXPECT_EQ(read_file(r->extracted_path + "/docs/sub/b.txt"), "de");
  EXPECT_EQ(sink_->texts("restore-log"),
            std::vector<std::string>{"Test-Restore verified and extracted: " + r->extracted_path});
  EXPECT_EQ(sink_->events().back().payload.dump(), R"({"message":"Test-Restore completed","progress":100})");
  EXPECT_FALSE(entry_exists(home_ + "/docs"));
  EXPECT_EQ(to_json(*r).begin().key(), "item_path");

  auto again = restore::test_restore_to(backup_.data_dir(), "~/docs", dest_);
  ASSERT_TRUE(again) << again.error();
  // A second run gets a folder of its own and does not reuse or replace the first.
  EXPECT_NE(again->extracted_path, r->extracted_path);
  EXPECT_EQ(names_with_prefix(dest_, "test-restore-").size(), 2u);
}

TEST_F(TestRestore, EmptyFolderCountsNothingAndStays) {
  auto r = restore::test_restore_to(backup_.data_dir(), "~/empty", dest_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->file_count, 0u);
  EXPECT_EQ(r->bytes_extracted, 0u);
  // Zero files is a success, and the extracted folder is still there to be seen.
  EXPECT_TRUE(entry_exists(r->extracted_path + "/empty"));
}

TEST_F(TestRestore, Refusals) {
  write_file(t_ / "a-file", "");
  struct Case {
    std::string item;
    std::string dest;
    std::string error;
  };
  // The package list is an inventory, not an archive, and so has nothing to extract. The last row
  // would put files into the backup's own folder.
  const std::vector<Case> cases = {
      {"homebrew-packages", dest_, "Select a file/directory archive for Test-Restore"},
      {"~/missing", dest_, "Not in backup: ~/missing"},
      {"~/docs", t_ / "a-file", "Destination is not a directory"},
      {"~/docs", backup_.data_dir(), "Destination must be outside the backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item + " -> " + c.dest);
    auto r = test_restore_item_impl(target_, kTimestamp, c.item, c.dest, sink_, "standard");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // All four refusals come before anything is logged or any folder is created in the backup.
  EXPECT_TRUE(sink_->texts("restore-log").empty());
  EXPECT_TRUE(names_with_prefix(backup_.data_dir(), "test-restore").empty());
  // A folder that holds the backup is a fine destination.
  auto outside = restore::test_restore_to(backup_.data_dir(), "~/docs", target_);
  ASSERT_TRUE(outside) << outside.error();
}

class TestRestoreOnSmallVolume : public MountNamespaceTest {};

TEST_F(TestRestoreOnSmallVolume, FailedExtractionRemovesTheFolder) {
  const std::string vol = mount_volume("small", VolumeFs::Ext4);  // less than the 2 GiB extraction wants
  ASSERT_FALSE(vol.empty());
  TempDir t;
  ::mkdir((t / "target").c_str(), 0700);
  TestBackup backup(t / "target");
  write_file(t / "src/docs/a", "a");
  backup.add("~/docs", t / "src/docs");
  backup.write();
  auto r = restore::test_restore_to(backup.data_dir(), "~/docs", vol);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Nicht genug freier Speicher"), std::string::npos) << r.error();
  // Unlike a successful run, a failed one must take its folder away again.
  EXPECT_TRUE(names_with_prefix(vol, "test-restore").empty());
}

}  // namespace
}  // namespace tessary::testing
