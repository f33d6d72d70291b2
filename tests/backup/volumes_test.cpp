/*
 * Checks the free-space figure, the list of volumes offered as backup targets, and the search for
 * the volume that already holds backups. The volume tests work on real file systems: the fixture
 * mounts images, FUSE disks and tmpfs folders, and the assertions then compare what the functions
 * under test make of the resulting mount table. Refused volumes are mounted beside accepted ones,
 * mostly differing from them in a single property. Mounts made directly by the fixture or a test
 * are recorded so that TearDown can detach them before the base class cleans up its own.
 */
#include "backup/volumes.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/mounts.h"
#include "support/as_nobody.h"
#include "support/mount_namespace.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using testing::write_file;

// The two figures multiply to bytes and are divided by 2^30: 3 * 2^29 = 1610612736 bytes, which is
// 1.5 GiB, while decimal gigabytes would give about 1.61. An I/O error is reported as 0.0.
TEST(FreeSpace, GiBFromTheVolumeFigures) {
  platform::ScopedSpaceInfo fake([](const std::string& path) -> IoResult<platform::SpaceInfo> {
    if (path == "/broken") return std::unexpected(IoError::from_errno(EIO));
    return platform::SpaceInfo{3, 1ull << 29};
  });
  EXPECT_EQ(get_free_space_gb("/anywhere"), 1.5);
  EXPECT_EQ(get_free_space_gb("/broken"), 0.0);
  // The explicit length keeps the NUL inside the string. The fake would answer such a path with
  // the 1.5 GiB figures, so 0.0 can only come from a check of the path itself.
  EXPECT_EQ(get_free_space_gb(std::string("/a\0b", 4)), 0.0);
}

// No fake is installed in this test, so the path goes through the real lookup.
TEST(FreeSpace, MissingPathIsZero) {
  EXPECT_EQ(get_free_space_gb("/no/such/path"), 0.0);
}

// Fixture that adds three kinds of mount to those of its base: empty covers over the desktop
// folders, exFAT disks through FUSE, and mounts that the tests make by hand.
class TargetVolumes : public testing::MountNamespaceTest {
 protected:
  // The host's own removable disks stay out of sight: an empty tmpfs on the desktop's mount folders.
  void SetUp() override {
    MountNamespaceTest::SetUp();
    // A fatal assertion or a skip in the base only returns from the base's SetUp. Without this
    // check the mounts below would still be attempted, with the base's preparation incomplete.
    if (HasFatalFailure() || IsSkipped()) return;
    for (const char* root : {"/media", "/run/media"}) {
      struct stat st {};
      if (::stat(root, &st) != 0) continue;
      ASSERT_EQ(::mount("tessary-desktop", root, "tmpfs", 0, "mode=0755,size=1m"), 0) << root;
      // Recorded only once mounted, so TearDown never detaches a folder that this fixture did not
      // cover.
      other_points_.push_back(root);
    }
  }

  // An exFAT image through FUSE, which the mount table shows as "fuseblk".
  std::string mount_fuse(const std::string& point) {
    // The counter keeps image names apart (fuse-1.img, fuse-2.img), since one test may mount
    // several.
    const std::string image = images_dir() + "/fuse-" + std::to_string(++fuse_count_) + ".img";
    std::string out;
    if (testing::run_command({"truncate", "-s", "64M", image}) != 0 ||
        testing::run_command({"mkfs.exfat", "-L", "Stick", image}, &out) != 0) {
      // ASSERT macros cannot be used in a function that returns a value. The failure is recorded
      // here and the empty string tells the caller to stop.
      ADD_FAILURE() << "mkfs.exfat: " << out;
      return "";
    }
    ::mkdir(point.c_str(), 0755);
    // The loop option puts a block device under the image, which is what makes the kernel list the
    // mount as fuseblk rather than plain fuse.
    if (testing::run_command({"mount", "-t", "exfat-fuse", "-o", "loop", image, point}, &out) != 0) {
      ADD_FAILURE() << "mount exfat-fuse: " << out;
      return "";
    }
    fuse_points_.push_back(point);
    return point;
  }

  // Runs even when SetUp failed, so the lists may be partly filled. Later mounts may depend on
  // earlier ones, hence the reverse order, and MNT_DETACH also takes away a mount that is still in
  // use. The base comes last because its volumes may lie below or behind these points.
  void TearDown() override {
    for (const auto& p : fuse_points_) ::umount2(p.c_str(), MNT_DETACH);
    for (auto p = other_points_.rbegin(); p != other_points_.rend(); ++p) ::umount2(p->c_str(), MNT_DETACH);
    MountNamespaceTest::TearDown();
  }

  // The volumes a user may see: offered and refused ones side by side.
  void mount_everything() {
    ASSERT_FALSE(mount_volume("Alpha", testing::VolumeFs::Btrfs).empty());
    ASSERT_FALSE(mount_volume("Beta", testing::VolumeFs::Ext4, 64ull << 20).empty());
    // Same file system and size as Beta, so only the name can be the reason it is expected to be
    // marked internal.
    ASSERT_FALSE(mount_volume("Recovery", testing::VolumeFs::Ext4, 64ull << 20).empty());
    // Joins a com.apple. name with a FUSE mount, to show that being a network volume outweighs the
    // name.
    ASSERT_FALSE(mount_fuse("/Volumes/com.apple.Stick").empty());
    // A FUSE mount is offered even outside /Volumes. It shares its last component with
    // /Volumes/Beta, so the list must keep two volumes of one name.
    ASSERT_FALSE(mount_fuse(outside_ / "Beta").empty());
    ASSERT_FALSE(mount_volume("Locked", testing::VolumeFs::Ext4, 64ull << 20).empty());
    // A remount changes only the flags of the existing mount, so source and type may be null.
    // Being read-only is what keeps Locked off the list.
    ASSERT_EQ(::mount(nullptr, "/Volumes/Locked", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    ASSERT_FALSE(mount_volume("Machine", testing::VolumeFs::Ext4, 64ull << 20).empty());
    // Machine is otherwise a writable volume like Beta. This folder alone makes it unsuitable.
    ASSERT_EQ(::mkdir("/Volumes/Machine/Backups.backupdb", 0755), 0);
    ASSERT_EQ(::mkdir("/Volumes/Scratch", 0755), 0);
    ASSERT_EQ(::mount("scratch", "/Volumes/Scratch", "tmpfs", 0, "size=1m"), 0);
    other_points_.push_back("/Volumes/Scratch");
    // A local disk outside the volume roots is not offered.
    const std::string local = outside_ / "Local";
    ASSERT_EQ(::mkdir(local.c_str(), 0755), 0);
    // The bind mount has the same device behind it as /Volumes/Beta, so only its location can rule
    // it out.
    ASSERT_EQ(::mount("/Volumes/Beta", local.c_str(), nullptr, MS_BIND, nullptr), 0);
    other_points_.push_back(local);
  }

  // Holds mount points away from /Volumes. It is destroyed with the fixture object, after TearDown
  // has detached what was mounted in it.
  testing::TempDir outside_;
  std::vector<std::string> other_points_;  // unmounted at the end, the last first

 private:
  std::vector<std::string> fuse_points_;
  int fuse_count_ = 0;
};

TEST_F(TargetVolumes, OffersWritableLocalAndNetworkVolumes) {
  mount_everything();
  auto volumes = get_external_volumes();
  ASSERT_TRUE(volumes.has_value()) << volumes.error();
  std::vector<std::string> paths;
  for (const auto& v : *volumes) paths.push_back(v.path);
  // The order follows the volume name, not the path: the second Beta stands before Recovery, and
  // the lower-case com.apple.Stick comes after the capitals. Locked, Machine, Scratch and Local
  // must be absent.
  EXPECT_EQ(paths, (std::vector<std::string>{"/Volumes/Alpha", "/Volumes/Beta", outside_ / "Beta",
                                             "/Volumes/Recovery", "/Volumes/com.apple.Stick"}));
  // The comparison above lets the test go on after a mismatch. This one stops it before the fixed
  // indexes below could run past the end.
  ASSERT_EQ(volumes->size(), 5u);

  const Volume& beta = (*volumes)[1];
  auto beta_mount = target_mount::at("/Volumes/Beta");
  ASSERT_TRUE(beta_mount.has_value());
  Json j = to_json(beta);
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  // The names are not in alphabetical order, so this also pins the order in which the fields are
  // written.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "available", "writable", "is_internal",
                                            "is_network", "mount_source", "free_space_gb"}));
  EXPECT_EQ(j["name"], "Beta");
  EXPECT_EQ(j["available"], true);
  EXPECT_EQ(j["writable"], true);
  EXPECT_EQ(j["is_internal"], false);
  EXPECT_EQ(j["is_network"], false);
  EXPECT_EQ(j["mount_source"], beta_mount->source);
  EXPECT_GT(beta.free_space_gb, 0.0);
  EXPECT_EQ(beta.free_space_gb, get_free_space_gb("/Volumes/Beta"));

  EXPECT_TRUE((*volumes)[2].is_network);
  EXPECT_TRUE((*volumes)[3].is_internal) << "Recovery";
  EXPECT_TRUE((*volumes)[4].is_network);
  EXPECT_FALSE((*volumes)[4].is_internal) << "a network volume is never internal";
}

// Root ignores permission bits, so the listing has to run as another user. Mode 0700 stops that
// user from reading the folder, but asking for the free space needs only search permission on the
// parent, hence available is false while the space is above zero.
TEST_F(TargetVolumes, AVolumeThatCannotBeListedIsStillOffered) {
  ASSERT_FALSE(mount_volume("Closed", testing::VolumeFs::Ext4, 64ull << 20).empty());
  ASSERT_EQ(::chmod("/Volumes/Closed", 0700), 0);
  // Each outcome comes back as text, so an error or a wrong count shows up in the final
  // comparison.
  auto seen = testing::as_nobody([] {
    auto v = get_external_volumes();
    if (!v) return v.error();
    return v->size() == 1 ? json::compact(Json{(*v)[0].available, (*v)[0].free_space_gb > 0}) : "count";
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "[false,true]");
}

TEST_F(TargetVolumes, NothingMountedGivesAnEmptyList) {
  auto volumes = get_external_volumes();
  ASSERT_TRUE(volumes.has_value()) << volumes.error();
  EXPECT_TRUE(volumes->empty());
  // The result has two layers: the outer one tells whether the search worked, the inner one
  // whether it found a volume. Finding none is not an error.
  auto found = detect_backup_volume(std::nullopt);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->has_value());
}

TEST_F(TargetVolumes, DetectsTheVolumeThatHoldsBackups) {
  ASSERT_FALSE(mount_volume("Alpha", testing::VolumeFs::Ext4, 64ull << 20).empty());
  ASSERT_FALSE(mount_volume("Beta", testing::VolumeFs::Ext4, 64ull << 20).empty());
  ASSERT_EQ(::mkdir("/Volumes/Alpha/tessary", 0755), 0);  // no backups yet
  // Two folders in data make the expected count of 2, and the second, being empty, shows that
  // metadata.json is not needed. The stray file and the backup of the profile are not counted.
  write_file("/Volumes/Beta/tessary/data/2026-01-01_10-00-00/metadata.json", "{}");
  ASSERT_EQ(::mkdir("/Volumes/Beta/tessary/data/2026-01-02_10-00-00", 0755), 0);
  write_file("/Volumes/Beta/tessary/data/stray-file", "");
  write_file("/Volumes/Beta/tessary/profiles/arbeit/data/2026-01-03_10-00-00/x", "");

  struct Case {
    const char* name;
    std::string latest_json;
    Json expected_latest;
  };
  // A latest.json that is damaged or lacks a text value gives a null timestamp. It affects neither
  // the detection nor the count.
  const Case cases[] = {
      {"a latest name", R"({"latest": "2026-01-02_10-00-00"})", "2026-01-02_10-00-00"},
      {"a number", R"({"latest": 5})", nullptr},
      {"no key", R"({"newest": "x"})", nullptr},
      {"damaged", R"({"latest": "2026)", nullptr},
  };
  for (const auto& c : cases) {
    write_file("/Volumes/Beta/tessary/latest.json", c.latest_json);
    auto found = detect_backup_volume(std::nullopt);
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_TRUE(found->has_value()) << c.name;
    EXPECT_EQ(json::compact(to_json(**found)), json::compact(Json{{"volume_path", "/Volumes/Beta"},
                                                                  {"volume_name", "Beta"},
                                                                  {"backup_count", 2},
                                                                  {"latest_timestamp", c.expected_latest}}))
        << c.name;
  }
}

// A Linux desktop: nothing below /Volumes (only the fixture's empty tmpfs), a stick the desktop mounted at
// /media/<user>/<label>, and the FUSE control file system that systemd mounts.
TEST_F(TargetVolumes, WithNothingBelowVolumesTheDesktopFoldersHoldTheVolumes) {
  struct stat st {};
  // SetUp covers only folders that exist, so without /media there is no tmpfs to create the
  // stick's folder in.
  if (::stat("/media", &st) != 0) GTEST_SKIP() << "this host has no /media";
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string stick = std::string("/media/") + pw->pw_name + "/STICK";
  ASSERT_TRUE(std::filesystem::create_directories(stick));
  ASSERT_FALSE(mount_image_at(stick, "STICK", testing::VolumeFs::Ext4, 64ull << 20).empty());
  // A control file system whose type also begins with "fuse", yet it must not appear as a volume.
  // If it was mounted already it is not recorded, and TearDown leaves it alone.
  if (::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr) == 0)
    other_points_.push_back("/sys/fs/fuse/connections");
  else
    ASSERT_EQ(errno, EBUSY) << "fusectl: " << std::strerror(errno);  // already there
  // With no latest.json beside it, this single backup gives a count of 1 and a null timestamp.
  write_file(stick + "/tessary/data/2026-01-01_10-00-00/metadata.json", "{}");

  auto paths_listed = [] {
    std::vector<std::string> out;
    auto volumes = get_external_volumes();
    EXPECT_TRUE(volumes.has_value()) << volumes.error();
    if (volumes)
      for (const auto& v : *volumes) out.push_back(v.path);
    return out;
  };
  EXPECT_EQ(paths_listed(), std::vector<std::string>{stick});
  auto found = detect_backup_volume(std::nullopt);
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(json::compact(to_json(**found)), json::compact(Json{{"volume_path", stick},
                                                                {"volume_name", "STICK"},
                                                                {"backup_count", 1},
                                                                {"latest_timestamp", nullptr}}));

  // A mount below /Volumes makes it the one root.
  ASSERT_FALSE(mount_volume("Alpha", testing::VolumeFs::Ext4, 64ull << 20).empty());
  // The stick is still mounted, but it drops out of the list as soon as /Volumes holds a mount.
  EXPECT_EQ(paths_listed(), std::vector<std::string>{"/Volumes/Alpha"});
}

TEST_F(TargetVolumes, AStartFromAVolumeFindsItEvenWithoutBackups) {
  ASSERT_FALSE(mount_volume("Backup", testing::VolumeFs::Ext4, 64ull << 20).empty());
  ASSERT_EQ(::mkdir("/Volumes/Backup/tessary", 0755), 0);
  // This file is never created: the volume is worked out from the path alone.
  const std::string exe = "/Volumes/Backup/Tessary.app/Contents/MacOS/tessary";

  auto found = detect_backup_volume(exe);
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(
      json::compact(to_json(**found)),
      R"({"volume_path":"/Volumes/Backup","volume_name":"Backup","backup_count":0,"latest_timestamp":null})");

  // Found through the volume list instead, the same folder does not qualify.
  auto listed = detect_backup_volume(std::optional<std::string>("/usr/bin/tessary"));
  // A program outside the volumes leaves only the list to search, and there a tessary folder
  // without backups is not enough.
  ASSERT_TRUE(listed.has_value());
  EXPECT_FALSE(listed->has_value());
}

}  // namespace
}  // namespace tessary
