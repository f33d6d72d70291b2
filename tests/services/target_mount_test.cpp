/*
 * Checks which mounts qualify as a backup target, how a mount table entry becomes a Mount, and how
 * a Guard notices that the volume behind its path has changed. mount_from_stat() and at() produce
 * the Mount, selectable_target() judges it, and a Guard keeps one together with the target path to
 * compare on check(). The guard tests mount and unmount real volumes, so they run on the mount
 * namespace fixture, while the others use made-up entries or paths of the running system.
 */
#include "services/target_mount.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/mount_namespace.h"

namespace tessary::target_mount {
namespace {

TEST(SelectableTarget, Rules) {
  struct Case {
    const char* name;
    Mount mount;
    bool selectable;
  };
  // The three flags come in the order network, read-only, hidden.
  auto m = [](const char* point, const char* type, bool network, bool ro, bool hidden) {
    Mount x;
    x.mount_point = point;
    x.fs_type = type;
    x.network = network;
    x.read_only = ro;
    x.dont_browse = hidden;
    return x;
  };
  // Hiding rules out a local disk but not a network share, while autofs is refused even though it
  // counts as network. The system folder is matched as a whole path component, so
  // "/System/VolumesX" passes where a plain prefix test would refuse it.
  const Case cases[] = {
      {"startup volume", m("/", "ext4", false, false, false), false},
      {"system data volume", m("/System/Volumes/Data", "apfs", false, false, false), false},
      {"system volumes itself", m("/System/Volumes", "apfs", false, false, false), false},
      {"similar name is fine", m("/System/VolumesX", "apfs", false, false, false), true},
      {"autofs", m("/net", "autofs", true, false, false), false},
      {"read-only image", m("/Volumes/Image", "hfs", false, true, false), false},
      {"hidden share", m("/Volumes/share", "smbfs", true, false, true), true},
      {"hidden local disk", m("/Volumes/Disk", "apfs", false, false, true), false},
      {"local disk", m("/Volumes/Disk", "ext4", false, false, false), true},
  };
  for (const auto& c : cases) EXPECT_EQ(selectable_target(c.mount), c.selectable) << c.name;
}

TEST(MountFromStat, ClassifiesTheTableEntry) {
  platform::MountEntry e;
  // Has to be an existing path, because the conversion also looks the mount point up; the last
  // case fails on exactly that.
  e.mount_point = "/";
  e.fs_type = "fuse.sshfs";
  e.source = "user@host:\xff";
  e.mount_options = "ro";
  auto m = mount_from_stat(e);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_TRUE(m->network);
  EXPECT_TRUE(m->read_only);
  EXPECT_FALSE(m->dont_browse);
  // The byte 0xff is not valid UTF-8 and is replaced by U+FFFD, three bytes long.
  EXPECT_EQ(m->source, "user@host:\xEF\xBF\xBD");
  // The mount point stays "/", so the changed flags come from the type and options alone: proc is
  // local but hidden, and "rw" clears read-only.
  e.fs_type = "proc";
  e.mount_options = "rw";
  m = mount_from_stat(e);
  EXPECT_FALSE(m->network);
  EXPECT_FALSE(m->read_only);
  EXPECT_TRUE(m->dont_browse);
  e.mount_point = "/no/such/mount";
  EXPECT_EQ(mount_from_stat(e).error(), "/no/such/mount: No such file or directory (os error 2)");
}

TEST(TargetMountAt, Errors) {
  EXPECT_EQ(at("/no/such/target").error(), "/no/such/target: No such file or directory (os error 2)");
  // The explicit length of 6 keeps the NUL and the "x" in the string. Without it the path would
  // end at "/tmp".
  EXPECT_EQ(at(std::string("/tmp\0x", 6)).error(), "file name contained an unexpected NUL byte");
  auto proc = at("/proc/self/fd");
  ASSERT_TRUE(proc.has_value());
  // A folder below a mount is answered with the mount that contains it.
  EXPECT_EQ(proc->mount_point, "/proc");
  EXPECT_FALSE(selectable_target(*proc));
}

// Gives the guard tests a suite name of their own; mounting and unmounting come from the base
// class.
class TargetMountGuard : public testing::MountNamespaceTest {};

TEST_F(TargetMountGuard, NoticesAVolumeSwappedUnderTheSamePath) {
  const auto point = mount_volume("Backup", testing::VolumeFs::Ext4, 64ull << 20);
  // An empty path means that the volume could not be mounted.
  ASSERT_FALSE(point.empty());
  const std::string target = point + "/tessary";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  auto guard = Guard::create(target);
  ASSERT_TRUE(guard.has_value()) << guard.error();
  EXPECT_EQ(guard->mount().mount_point, "/Volumes/Backup");
  EXPECT_EQ(guard->description(), "/Volumes/Backup (ext4, " + guard->mount().source + ")");
  EXPECT_TRUE(guard->mount().source.starts_with("/dev/loop"));
  EXPECT_TRUE(selectable_target(guard->mount()));
  EXPECT_TRUE(guard->check().has_value());
  // Built from the mount already found by the first guard, so both hold the same record and must
  // notice the same swap.
  const auto from_mount = Guard::from_mount(target, guard->mount());
  EXPECT_TRUE(from_mount.check().has_value());

  // Unmounted: the folder is gone from the path, which is still the guard's answer, not the system's.
  ASSERT_TRUE(unmount_volume("Backup"));
  EXPECT_EQ(guard->check().error(), "Backup-Ziel wurde getrennt oder ersetzt: " + target);

  // Another volume at the same place, with the same folder on it.
  ASSERT_FALSE(mount_volume("Backup", testing::VolumeFs::Ext4, 64ull << 20).empty());
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  // Path, file system, size and folder all match the first volume, so comparing only these would
  // let the replacement pass.
  EXPECT_EQ(guard->check().error(), "Backup-Ziel wurde getrennt oder ersetzt: " + target);
  EXPECT_EQ(from_mount.check().error(), "Backup-Ziel wurde getrennt oder ersetzt: " + target);
}

TEST_F(TargetMountGuard, MountPointLeftOnTheStartupVolumeCountsAsReplaced) {
  const auto point = mount_volume("Data", testing::VolumeFs::Btrfs);
  ASSERT_FALSE(point.empty());
  auto guard = Guard::create(point);
  ASSERT_TRUE(guard.has_value()) << guard.error();
  EXPECT_EQ(guard->mount().fs_type, "btrfs");
  ASSERT_TRUE(unmount_volume("Data"));
  // Here the target is the mount point itself. Its folder can still exist after the unmount but
  // then lies on the volume below, so an existing path is not enough for check() to succeed.
  EXPECT_EQ(guard->check().error(), "Backup-Ziel wurde getrennt oder ersetzt: " + point);
}

}  // namespace
}  // namespace tessary::target_mount
