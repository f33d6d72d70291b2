/*
 * Drives the built tmutil and mount_apfs tools against real btrfs volumes in a mount namespace. A
 * test first gets a date from tmutil, builds the snapshot name from it, and mounts that name with
 * mount_apfs on a folder under views. The checks look at the mounted view and at the store folder
 * on the volume, where the snapshots lie by date and subvolume id. The fixture shows one file
 * system through several mounts, so that a snapshot can be asked for by each view.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>

#include "platform/mounts.h"
#include "support/mount_namespace.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using testing::MountNamespaceTest;
using testing::VolumeFs;
using testing::write_file;

testing::ProgramResult tool(const std::string& name, std::vector<std::string> args) {
  args.insert(args.begin(), std::string(TESSARY_LIBEXEC_DIR) + "/" + name);
  return testing::run_program(args);
}

// Returns the date that tmutil printed, or "" when the output does not match in full. The EXPECT
// checks do not stop the caller, so a test that goes on with the date should test it for emptiness
// first.
std::string snapshot_date(const testing::ProgramResult& r) {
  std::smatch m;
  static const std::regex line("Created local snapshot with date: (\\d{4}-\\d{2}-\\d{2}-\\d{6})\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, m, line)) << r.out;
  return m.size() == 2 ? m[1].str() : "";
}

// Leaves errno as access set it, so a caller can ask for the reason directly after a false result.
bool writable(const std::string& path) {
  return access(path.c_str(), W_OK) == 0;
}

class SnapshotTools : public MountNamespaceTest {
 protected:
  void SetUp() override {
    MountNamespaceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    vol = mount_volume("data", VolumeFs::Btrfs);
    ASSERT_FALSE(vol.empty());
    ASSERT_EQ(testing::run_command({"btrfs", "-q", "subvolume", "create", vol + "/sub"}), 0);
    write_file(vol + "/sub/deep/in-deep", "deep");
    write_file(vol + "/sub/in-sub", "sub");
    // The block device behind the volume, needed to mount its subvolume a second time on its own.
    device = platform::mount_of(vol).value().source;
    // The subvolume on its own, and a folder inside it, each as a volume of its own.
    for (const auto& d : {std::string("/Volumes/sub"), std::string("/Volumes/deep")})
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(testing::run_command({"mount", "-o", "subvol=sub", device, "/Volumes/sub"}), 0);
    ASSERT_EQ(mount("/Volumes/sub/deep", "/Volumes/deep", nullptr, MS_BIND, nullptr), 0);
    // A second writable btrfs volume that must stay untouched by snapshots of the first.
    other = mount_volume("other", VolumeFs::Btrfs);
    ASSERT_FALSE(other.empty());
  }
  // The bind mount goes before the mount it was made from. Results are ignored because SetUp may
  // have stopped before either existed, and MNT_DETACH also works on a busy mount.
  void TearDown() override {
    umount2("/Volumes/deep", MNT_DETACH);
    umount2("/Volumes/sub", MNT_DETACH);
    MountNamespaceTest::TearDown();
  }

  std::string store() const { return vol + "/.tessary-snapshots"; }

  std::string vol, device, other;
  // Parent of the folders on which the tests mount snapshots.
  testing::TempDir views;
};

// A missing folder gives an empty list, so an empty result does not tell an absent store from an
// empty one. The names are sorted as text, which puts "256" before "5".
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// tmutil only names the snapshot; mount_apfs takes it of the subvolume it shows. What no mount shows any
// more is released: by the next tmutil, or by deletelocalsnapshots for its date.
TEST_F(SnapshotTools, SnapshotsAreTakenPerViewAndReleasedWhenNoMountShowsThem) {
  write_file(vol + "/top", "top");
  const std::string date = snapshot_date(tool("tmutil", {"localsnapshot"}));
  ASSERT_FALSE(date.empty());
  EXPECT_TRUE(names(store()).empty());  // nothing is snapshotted yet, and no store made for it
  const std::string snap = "com.apple.TimeMachine." + date + ".local";
  const std::string top = views / "top", sub = views / "sub";
  // Both views use the same snapshot name; the volume argument decides which subvolume is
  // captured.
  for (const auto& [volume, dir] : {std::pair{vol, top}, std::pair{std::string("/Volumes/sub"), sub}}) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    auto r = tool("mount_apfs", {"-o", "ro", "-s", snap, volume, dir});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The top level (5) and the subvolume, read-only, and nothing of the other writable btrfs volume.
  EXPECT_EQ(names(store() + "/" + date), (std::vector<std::string>{"256", "5"}));
  // On btrfs 5 is the id of the top level and 256 the first id given to a created subvolume, here
  // sub.
  EXPECT_EQ(testing::read_file(store() + "/" + date + "/256/in-sub"), "sub");
  EXPECT_FALSE(writable(store() + "/" + date + "/256"));
  // Still the errno of the access call above, so nothing may come between the two lines. It shows
  // that the subvolume itself is read-only, not that permission is lacking.
  EXPECT_EQ(errno, EROFS);
  EXPECT_FALSE(std::filesystem::exists(other + "/.tessary-snapshots"));

  // A new date is never one that a store holds; the snapshot that no mount shows goes, the other stays.
  ASSERT_EQ(umount2(sub.c_str(), 0), 0);
  // This call does two things: it hands out a new date and releases 256, whose only mount has just
  // gone. 5 stays because top still shows it.
  const std::string next = snapshot_date(tool("tmutil", {"localsnapshot"}));
  EXPECT_NE(next, date);
  EXPECT_EQ(names(store() + "/" + date), std::vector<std::string>{"5"});
  EXPECT_EQ(testing::read_file(top + "/top"), "top");

  ASSERT_EQ(umount2(top.c_str(), 0), 0);
  // With top unmounted as well, nothing holds the date any more, and the store must end up empty.
  auto released = tool("tmutil", {"deletelocalsnapshots", date});
  EXPECT_EQ(released.status, 0) << released.err;
  EXPECT_TRUE(names(store()).empty());
  // 64 is the exit status for wrong usage, here an argument that is not a date.
  EXPECT_EQ(tool("tmutil", {"deletelocalsnapshots", "gestern"}).status, 64);
}

TEST_F(SnapshotTools, MountApfsShowsWhatTheVolumeShowedAtTheSnapshot) {
  write_file(vol + "/top", "top");
  const std::string snap =
      "com.apple.TimeMachine." + snapshot_date(tool("tmutil", {"localsnapshot"})) + ".local";
  // want is the expected content of file in the mounted view; an empty want means that file is a
  // folder and must be empty.
  struct Case {
    std::string volume, file, want;
  } cases[] = {
      {vol, "top", "top"},
      {vol, "sub", ""},  // a nested subvolume is an empty folder in the snapshot
      {"/Volumes/sub", "in-sub", "sub"},
      {"/Volumes/deep", "in-deep", "deep"},
  };
  // All views are mounted before any file changes, because the snapshot is taken by mount_apfs and
  // not by tmutil. Mounted after the writes, they would show "changed".
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string dir = views / std::to_string(i);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    auto r = tool("mount_apfs", {"-o", "ro,nobrowse,noexec,nosuid,nodev", "-s", snap, cases[i].volume, dir});
    ASSERT_EQ(r.status, 0) << cases[i].volume << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The three writes go through vol, yet they also change what /Volumes/sub and /Volumes/deep
  // show, as these are mounts of the same files.
  for (const auto& f : {vol + "/top", vol + "/sub/in-sub", vol + "/sub/deep/in-deep"})
    write_file(f, "changed");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string dir = views / std::to_string(i);
    const std::string path = dir + "/" + c.file;
    if (c.want.empty())
      EXPECT_TRUE(std::filesystem::is_empty(path)) << path;
    else
      EXPECT_EQ(testing::read_file(path), c.want) << path;
    EXPECT_FALSE(writable(path));
    // Without MNT_DETACH this fails on a busy mount, so it also shows that nothing still holds the
    // view.
    EXPECT_EQ(umount2(dir.c_str(), 0), 0);
  }
}

TEST_F(SnapshotTools, MountApfsRefusals) {
  // Only the checks inside snapshot_date matter here; the date is not used.
  snapshot_date(tool("tmutil", {"localsnapshot"}));
  const std::string dir = views.path();
  // Status 64 goes with a faulty command line, 1 with a well-formed request that cannot be carried
  // out: an unknown snapshot, a folder that is no mount point, or a file system without snapshots.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-o", "ro", vol, dir}, 64, "usage: mount_apfs -o options -s snapshot volume directory\n"},
      {{"-o", "ro,rw", "-s", "x", vol, dir},
       64,
       "usage: mount_apfs -o options -s snapshot volume directory\n"},
      {{"-s", "junk", vol, dir}, 1, "mount_apfs: junk: No such file or directory\n"},
      {{"-s", "junk", vol + "/sub", dir},
       1,
       "mount_apfs: " + vol + "/sub is not a volume: Invalid argument\n"},
      {{"-s", "junk", "/Volumes", dir}, 1, "mount_apfs: /Volumes (tmpfs): Operation not supported\n"},
  };
  for (const auto& c : cases) {
    auto r = tool("mount_apfs", c.args);
    // The last but one argument is the volume in each case, which tells the cases apart in a
    // message.
    EXPECT_EQ(r.status, c.status) << c.args[c.args.size() - 2];
    EXPECT_EQ(r.err, c.err);
  }
  // No refused call may have mounted or left anything in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

}  // namespace
}  // namespace tessary
