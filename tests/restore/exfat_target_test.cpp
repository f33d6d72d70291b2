// The whole road onto a target without hard links, owners, extended attributes or a no-replace rename:
// a btrfs folder backed up to exFAT (through FUSE) by a run that is stopped and resumed, copied again by
// an incremental run, verified both ways, restored into its emptied place and test-restored, then
// deleted and thinned by retention.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/ram_parts.h"
#include "archive/readback.h"
#include "archive/scanner.h"
#include "archive/verify.h"
#include "backup/backup.h"
#include "platform/home_dir.h"
#include "restore/restore.h"
#include "services/cancel.h"
#include "store/catalogue.h"
#include "support/backup_tree.h"
#include "support/backup_volumes.h"
#include "support/mount_namespace.h"
#include "support/recording_sink.h"
#include "support/same_tree.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

constexpr const char* kStickTarget = "/Volumes/Stick";

// Records nothing; sets the backup's cancel flag when a text starting with at is sent.
class CancelAt final : public EventSink {
 public:
  explicit CancelAt(std::string at) : at_(std::move(at)) {}
  void emit(std::string_view, const Json& payload) override {
    if (payload.is_string() && payload.get<std::string>().starts_with(at_)) BACKUP_CANCELLED = true;
  }

 private:
  std::string at_;
};

class ExfatTarget : public BackupVolumeTest {
 protected:
  void SetUp() override {
    BackupVolumeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    volume_ = mount_source_volume("Daten");
    ASSERT_FALSE(volume_.empty());
    // A new archive asks for its estimate plus 7 GiB beside it, and the plan counts copies in full.
    ASSERT_FALSE(mount_volume("Stick", VolumeFs::Exfat, 16ull << 30).empty());
    user_ = volume_ + "/anna";
    make_sample_tree(user_ + "/Dokumente", noise(1u << 20, 3));
    write_file(user_ + "/.zshrc", "export EDITOR=vim\n");
    if (HasFatalFailure()) return;
    directories_ = {user_ + "/Dokumente", user_ + "/.zshrc"};
    save_folders_profile(kStickTarget, directories_);
  }

  Result<BackupMetadata> run(bool incremental, std::optional<std::string> resume = std::nullopt,
                             WindowHandle sink = make_recording_sink()) {
    return backup::create_backup_impl(kStickTarget, directories_, sink, incremental, resume, "standard");
  }

  static std::vector<std::string> timestamps() {
    auto listed = list_backups(kStickTarget);
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> out;
    if (listed)
      for (const auto& b : *listed) out.push_back(b.timestamp);
    std::ranges::sort(out);
    return out;
  }

  // Each run reads the wall clock twice; every read is ten minutes after the last.
  std::atomic<int64_t> ticks_{0};
  backup::ScopedRunClock clock_{
      [this] { return timefmt::SystemTime(std::chrono::seconds(1800000000 + 600 * ticks_.fetch_add(1))); }};
  TempDir home_;
  platform::ScopedHomeDir home_scope_{home_.path()};
  ram_parts::ScopedReadyOverride memory_{true};
  std::string volume_;
  std::string user_;
  std::vector<std::string> directories_;
};

TEST_F(ExfatTarget, TheWholeRoad) {
  // The first run stops before its second source and is resumed: the first archive is taken over.
  auto stopped = run(false, std::nullopt, std::make_shared<CancelAt>("Teilarchive erstellen: .zshrc"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Backup abgebrochen");
  BACKUP_CANCELLED = false;
  auto unfinished = list_backups(kStickTarget);
  ASSERT_TRUE(unfinished && unfinished->size() == 1u);
  auto full = run(false, unfinished->front().timestamp);
  ASSERT_TRUE(full) << full.error();
  auto copied = run(true);
  ASSERT_TRUE(copied) << copied.error();
  // Unchanged sources are copied, not linked: the same archives, counted as new.
  ASSERT_EQ(copied->items.size(), full->items.size());
  for (const auto& item : copied->items) {
    auto same = std::ranges::find(full->items, item.path, &BackupItem::path);
    ASSERT_NE(same, full->items.end()) << item.path;
    EXPECT_EQ(item.hash, same->hash) << item.path;
  }
  EXPECT_EQ(copied->reused_archive_size_bytes, 0u);
  EXPECT_EQ(copied->new_archive_size_bytes, full->new_archive_size_bytes);

  for (auto verify : {verify_backup_impl, verify_backup_parallel_impl}) {
    auto verified = verify(make_recording_sink(), kStickTarget, copied->timestamp, "standard");
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_TRUE(verified->success) << verified->message;
  }
  auto listed = list_backups(kStickTarget);
  ASSERT_TRUE(listed && listed->size() == 2u);
  EXPECT_EQ(listed->front().timestamp, copied->timestamp);
  EXPECT_TRUE(listed->front().hash_verified);  // the receipt holds

  const std::string original = volume_ + "/anna-vorher";
  ASSERT_EQ(::rename(user_.c_str(), original.c_str()), 0);
  ASSERT_EQ(::mkdir(user_.c_str(), 0755), 0);
  auto restored = restore_items_impl(kStickTarget, copied->timestamp, directories_, false,
                                     make_recording_sink(), "standard");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->restored, directories_);
  EXPECT_EQ(restored->errors, std::vector<std::string>{});
  expect_same_tree(user_ + "/Dokumente", original + "/Dokumente");
  expect_same_tree(user_ + "/.zshrc", original + "/.zshrc");

  const std::string checks = volume_ + "/Probe";
  ASSERT_EQ(::mkdir(checks.c_str(), 0700), 0);
  auto tried = test_restore_item_impl(kStickTarget, copied->timestamp, directories_[0], checks,
                                      make_recording_sink(), "standard");
  ASSERT_TRUE(tried) << tried.error();
  EXPECT_EQ(tried->file_count, 5u);
  expect_same_tree(tried->extracted_path + "/Dokumente", original + "/Dokumente");

  auto third = run(true);
  ASSERT_TRUE(third) << third.error();
  auto deleted = delete_backup(kStickTarget, full->timestamp, "standard");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(timestamps(), (std::vector<std::string>{copied->timestamp, third->timestamp}));
  auto thinned = apply_retention_policy(kStickTarget, 1, std::nullopt, "standard");
  ASSERT_TRUE(thinned) << thinned.error();
  EXPECT_EQ(*thinned, std::vector<std::string>{copied->timestamp});
  EXPECT_EQ(timestamps(), std::vector<std::string>{third->timestamp});
  EXPECT_FALSE(std::filesystem::exists(std::string(kStickTarget) + "/tessary/data/" + full->timestamp));
}

}  // namespace
}  // namespace tessary::testing
