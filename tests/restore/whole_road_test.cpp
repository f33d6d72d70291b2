// The whole road on the disks a desktop user has, one row a road: back up, verify, test restore, an
// incremental re-run that takes the archives over, then a restore into the emptied place, compared with
// the data entry for entry (contents, modes, owners, times, extended attributes, ACLs, flags, links).
// A row for a user who is not root runs the whole road in a child that dropped to uid 65534, with a home
// of its own and sources it owns.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/ram_parts.h"
#include "archive/readback.h"
#include "archive/scanner.h"
#include "archive/verify.h"
#include "backup/backup.h"
#include "platform/btrfs_snapshots.h"
#include "platform/home_dir.h"
#include "platform/temp_dir.h"
#include "restore/restore.h"
#include "support/as_nobody.h"
#include "support/backup_volumes.h"
#include "support/mount_namespace.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

constexpr const char* kWholeRoadTarget = "/Volumes/Backup";
constexpr const char* kLiveLine = "Die Quelle wird live über eine schreibgeschützte Ansicht gelesen";

struct Road {
  const char* name;
  VolumeFs source_fs;
  bool volume_root;  // the source is the volume's mount point itself
  VolumeFs target_fs;
  bool as_user;  // uid 65534
};

std::string fs_name(VolumeFs fs) {
  switch (fs) {
    case VolumeFs::Btrfs:
      return "btrfs";
    case VolumeFs::Ext4:
      return "ext4";
    case VolumeFs::Xfs:
      return "xfs";
    case VolumeFs::Exfat:
      break;
  }
  return "exfat";
}

// Every difference of the tree at got_root to the entries want, one line each; empty when they are equal.
std::string tree_differences(const std::string& got_root, const std::vector<ManifestEntry>& want) {
  auto got = backup::snapshot_with_phase(got_root, "Wiederhergestellt");
  if (!got) return "scan: " + got.error().message + "\n";
  std::string out;
  if (got->size() != want.size())
    out += "entries: " + std::to_string(got->size()) + " for " + std::to_string(want.size()) + "\n";
  for (size_t i = 0; i < got->size() && i < want.size(); ++i) {
    if ((*got)[i].p != want[i].p) out += "name: " + (*got)[i].p + " for " + want[i].p + "\n";
    for (const auto& d : readback_differences((*got)[i], want[i])) out += want[i].p + ": " + d + "\n";
  }
  return out;
}

bool logged(const std::shared_ptr<RecordingSink>& sink, std::string_view part) {
  for (const auto& e : sink->events())
    if (e.payload.is_string() && e.payload.get<std::string>().find(part) != std::string::npos) return true;
  return false;
}

// The road for one source; empty_place takes the data away and leaves an empty place (or answers why it
// could not). Answers every fault found, one line each.
std::string travel(const Road& road, const std::string& source, const std::string& test_dest,
                   const std::function<std::string()>& empty_place) {
  save_folders_profile(kWholeRoadTarget, {source});
  const bool live = road.source_fs != VolumeFs::Btrfs || road.as_user;
  std::string faults;
  auto fault = [&](const std::string& line) { faults += line + "\n"; };

  auto sink = make_recording_sink();
  auto first = backup::create_backup_impl(kWholeRoadTarget, {source}, sink, true, std::nullopt, "standard");
  if (!first) return "backup: " + first.error() + "\n";
  if (logged(sink, kLiveLine) != live) fault(live ? "no line says the source is read live" : "live line");

  auto verified =
      verify_backup_parallel_impl(make_recording_sink(), kWholeRoadTarget, first->timestamp, "standard");
  if (!verified || !verified->success) fault("verify: " + (verified ? verified->message : verified.error()));

  auto tried = test_restore_item_impl(kWholeRoadTarget, first->timestamp, source, test_dest,
                                      make_recording_sink(), "standard");
  const std::string name = std::filesystem::path(source).filename();
  if (!tried)
    fault("test restore: " + tried.error());
  else if (!std::filesystem::exists(tried->extracted_path + "/" + name))
    fault("test restore has no " + name);

  sink = make_recording_sink();
  auto second = backup::create_backup_impl(kWholeRoadTarget, {source}, sink, true, std::nullopt, "standard");
  if (!second) return faults + "incremental: " + second.error() + "\n";
  if (!logged(sink, "Keine Änderungen in " + source)) fault("incremental run did not take the archive over");
  verified =
      verify_backup_parallel_impl(make_recording_sink(), kWholeRoadTarget, second->timestamp, "standard");
  if (!verified || !verified->success)
    fault("verify again: " + (verified ? verified->message : verified.error()));

  auto original = backup::snapshot_with_phase(source, "Quelle");
  if (!original) return faults + "scan: " + original.error().message + "\n";
  if (const std::string failed = empty_place(); !failed.empty()) return faults + failed + "\n";
  // A volume's root is never missing: it takes the archived folder's times only with overwrite.
  auto restored = restore_items_impl(kWholeRoadTarget, second->timestamp, {source}, road.volume_root,
                                     make_recording_sink(), "standard");
  if (!restored) return faults + "restore: " + restored.error() + "\n";
  if (restored->restored != std::vector<std::string>{source} || !restored->errors.empty())
    fault("restore: " +
          (restored->errors.empty() ? std::string("nothing restored") : restored->errors.front()));
  return faults + tree_differences(source, *original);
}

void chown_tree(const std::string& root, unsigned uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0) << root;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
}

class WholeRoad : public BackupVolumeTest, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    BackupVolumeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const auto& dir : {views_.path(), test_dest_.path()}) ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(views_.path().c_str(), 01777), 0);
  }

  // Nothing of the run stays: no view, no snapshot, no snapshot store on the target.
  void expect_nothing_left(const std::string& source_volume) {
    EXPECT_TRUE(std::filesystem::is_empty(views_.path()));
    const std::string store = source_volume + "/" + std::string(platform::btrfs::kSnapshotStore);
    if (std::filesystem::exists(store)) {
      EXPECT_TRUE(std::filesystem::is_empty(store)) << store;
    }
    EXPECT_FALSE(std::filesystem::exists(std::string(kWholeRoadTarget) + "/" +
                                         std::string(platform::btrfs::kSnapshotStore)));
  }

  // Every read of the run's wall clock is ten minutes after the last, so that the re-run never finds the
  // first run's second taken, however fast the machine.
  std::atomic<int64_t> ticks_{0};
  backup::ScopedRunClock clock_{
      [this] { return timefmt::SystemTime(std::chrono::seconds(1800000000 + 600 * ticks_.fetch_add(1))); }};
  TempDir views_;
  TempDir test_dest_;
  TempDir home_;
  platform::ScopedTempDir temp_scope_{views_.path()};
  platform::ScopedHomeDir home_scope_{home_.path()};
  ram_parts::ScopedReadyOverride memory_{true};
};

TEST_P(WholeRoad, BackUpVerifyReRunAndRestore) {
  const Road& road = GetParam();
  // Restoring wants 2 GiB free beside the data.
  const std::string volume = mount_volume("Daten", road.source_fs, 4ull << 30);
  ASSERT_FALSE(volume.empty());
  if (road.as_user) exfat_owner = kNobody;
  ASSERT_FALSE(mount_volume("Backup", road.target_fs, 32ull << 30).empty());
  const std::string data = road.volume_root ? volume : volume + "/anna/Dokumente";
  make_sample_tree(data, noise(300000, 7));
  write_file(data + "/Ordner/Tief/zweite.bin", noise(1u << 20, 8));
  ASSERT_FALSE(HasFatalFailure());

  auto folder_aside = [&]() -> std::string {
    return ::rename(data.c_str(), (volume + "/anna/Dokumente-vorher").c_str()) == 0 ? "" : "move aside";
  };
  if (!road.as_user) {
    // A volume's root cannot be renamed: the data volume moves aside and a fresh one takes its place.
    auto empty_place = [&]() -> std::string {
      if (!road.volume_root) return folder_aside();
      if (::mkdir("/Volumes/Daten-vorher", 0755) != 0 ||
          ::mount(volume.c_str(), "/Volumes/Daten-vorher", nullptr, MS_MOVE, nullptr) != 0)
        return "move the volume aside";
      if (mount_volume("Daten", road.source_fs, 4ull << 30) != volume) return "mount a fresh volume";
      std::filesystem::remove(volume + "/lost+found");
      return "";
    };
    EXPECT_EQ(travel(road, data, test_dest_.path(), empty_place), "");
    expect_nothing_left(road.volume_root ? "/Volumes/Daten-vorher" : volume);
    if (road.volume_root) ::umount2("/Volumes/Daten-vorher", MNT_DETACH);
    return;
  }

  // The user owns the data and, for a whole volume, the volume with everything on it.
  ASSERT_EQ(::chown(home_.path().c_str(), kNobody, kNobody), 0);
  if (!road.volume_root) {
    ASSERT_EQ(::chown((volume + "/anna").c_str(), kNobody, kNobody), 0);
  }
  if (road.target_fs != VolumeFs::Exfat) {
    ASSERT_EQ(::chown(kWholeRoadTarget, kNobody, kNobody), 0);
  }
  chown_tree(data, kNobody);
  auto faults = as_nobody([&] {
    return travel(road, data, test_dest_.path(), [&]() -> std::string {
      if (!road.volume_root) return folder_aside();
      // A user cannot move a volume aside: the whole volume is emptied.
      std::vector<std::filesystem::path> entries;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(volume, ec)) entries.push_back(e.path());
      for (const auto& e : entries)
        if (!ec) std::filesystem::remove_all(e, ec);
      return ec ? "empty the volume: " + ec.message() : "";
    });
  });
  ASSERT_TRUE(faults);
  EXPECT_EQ(*faults, "");
  expect_nothing_left(volume);
}

INSTANTIATE_TEST_SUITE_P(
    DesktopDisks, WholeRoad,
    ::testing::Values(Road{"FolderOnExt4AsUser", VolumeFs::Ext4, false, VolumeFs::Ext4, true},
                      Road{"FolderOnXfsAsUser", VolumeFs::Xfs, false, VolumeFs::Ext4, true},
                      Road{"FolderOnBtrfsAsUser", VolumeFs::Btrfs, false, VolumeFs::Ext4, true},
                      Road{"FolderOnBtrfs", VolumeFs::Btrfs, false, VolumeFs::Btrfs, false},
                      Road{"Ext4VolumeRoot", VolumeFs::Ext4, true, VolumeFs::Ext4, false},
                      Road{"BtrfsVolumeRoot", VolumeFs::Btrfs, true, VolumeFs::Ext4, false},
                      Road{"Ext4VolumeRootAsUser", VolumeFs::Ext4, true, VolumeFs::Ext4, true},
                      Road{"BtrfsVolumeRootAsUser", VolumeFs::Btrfs, true, VolumeFs::Exfat, true},
                      Road{"FolderOnBtrfsAsUser", VolumeFs::Btrfs, false, VolumeFs::Exfat, true},
                      Road{"Ext4VolumeRoot", VolumeFs::Ext4, true, VolumeFs::Exfat, false}),
    [](const ::testing::TestParamInfo<Road>& info) {
      return std::string(info.param.name) + "To" + fs_name(info.param.target_fs);
    });

}  // namespace
}  // namespace tessary::testing
