/*
 * Checks the parser for mount table text, the lookup of the mount that holds a path, the sorting
 * of file system types and the free space query. The parser gets fixed text, while lookup and
 * space query ask the running system first and then a scoped replacement. A replacement lasts
 * until its block ends, so those tests ask once more afterwards to see the real answer come back.
 */
#include "platform/mounts.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tessary::platform {
namespace {

// Fields before the lone dash are id, parent, device, root, mount point, options and a varying
// number of optional tags; type, source and super options follow it. Only the second row has tags
// (shared:5 master:2), so a parser with fixed columns would misread it.
constexpr const char* kTable =
    "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
    "66 27 7:0 / /Volumes/My\\040Disk rw,relatime shared:5 master:2 - ext4 /dev/loop0 rw\n"
    "67 66 0:40 /sub /Volumes/My\\040Disk ro,nosuid - btrfs /dev/loop\\1341 rw,space_cache\n"
    "68 27 0:41 / /mnt/share rw - cifs //server/back\\040up rw,vers=3.0\n"
    "broken line\n"
    "69 27 0:42 / /run rw - tmpfs tmpfs rw,mode=755\n";

TEST(MountInfo, ParsesFieldsEscapesAndOptionalFields) {
  auto t = parse_mountinfo(kTable);
  // Six rows give five entries: the broken line is dropped without ending the parse.
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].mount_point, "/");
  EXPECT_EQ(t[0].fs_type, "ext4");
  EXPECT_EQ(t[0].source, "/dev/vda");
  EXPECT_EQ(t[1].id, 66u);
  EXPECT_EQ(t[1].parent_id, 27u);
  EXPECT_EQ(t[1].major, 7u);
  EXPECT_EQ(t[1].minor, 0u);
  EXPECT_EQ(t[1].mount_point, "/Volumes/My Disk");
  EXPECT_EQ(t[1].fs_type, "ext4");
  EXPECT_EQ(t[1].source, "/dev/loop0");
  EXPECT_FALSE(t[1].read_only());
  // An over-mount at the same point keeps its own entry, in order.
  EXPECT_EQ(t[2].mount_point, "/Volumes/My Disk");
  EXPECT_EQ(t[2].root, "/sub");
  // An escape takes exactly three octal digits: in \1341 the \134 is a backslash and the last 1
  // stays an ordinary character.
  EXPECT_EQ(t[2].source, "/dev/loop\\1");
  EXPECT_TRUE(t[2].read_only());
  EXPECT_EQ(t[3].source, "//server/back up");
  EXPECT_EQ(t[4].super_options, "rw,mode=755");
}

TEST(MountInfo, ReadOnlyFromMountOrSuperOptions) {
  auto t = parse_mountinfo(
      "1 0 8:1 / /a rw,noatime - ext4 /dev/sda1 ro,errors=remount-ro\n"
      "2 0 8:2 / /b rw,rom - ext4 /dev/sda2 rw\n");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t[0].read_only());
  // The option rom must not pass for ro, so options have to be compared as whole words.
  EXPECT_FALSE(t[1].read_only());
}

TEST(MountTable, RealPathsResolveByMountId) {
  auto proc = mount_of("/proc/self");
  ASSERT_TRUE(proc.has_value()) << proc.error().text;
  EXPECT_EQ(proc->fs_type, "proc");
  EXPECT_EQ(proc->mount_point, "/proc");
  testing::TempDir dir;
  auto tmp = mount_of(dir.path());
  ASSERT_TRUE(tmp.has_value());
  EXPECT_EQ(tmp->id, mount_id_of(dir.path()).value());
  EXPECT_TRUE(mount_of(dir / "missing").error().not_found());
}

TEST(MountTable, OverrideReplacesTheTable) {
  const auto id = mount_id_of("/").value();
  {
    // The row carries the real id of / because the lookup goes by mount id, not by comparing
    // paths.
    ScopedMountTable fake(std::to_string(id) + " 1 9:9 / / rw - fakefs fake-source rw\n");
    auto m = mount_of("/");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->fs_type, "fakefs");
    EXPECT_EQ(m->source, "fake-source");
  }
  {
    ScopedMountTable empty("");
    EXPECT_TRUE(mount_of("/").error().not_found());
  }
  EXPECT_NE(mount_of("/").value().fs_type, "fakefs");
}

TEST(FsTypes, NetworkAndPseudoClassification) {
  struct Case {
    const char* type;
    bool network;
    bool pseudo;
  };
  for (const Case& c :
       {Case{"ext4", false, false}, Case{"btrfs", false, false}, Case{"xfs", false, false},
        Case{"nfs", true, false}, Case{"nfs4", true, false}, Case{"cifs", true, false},
        Case{"smbfs", true, false}, Case{"webdav", true, false}, Case{"fuse.sshfs", true, false},
        Case{"fuseblk", true, false}, Case{"rclone", true, false}, Case{"proc", false, true},
        Case{"sysfs", false, true}, Case{"tmpfs", false, true}, Case{"autofs", false, true},
        Case{"cgroup2", false, true}, Case{"fusectl", false, true}, Case{"fuse.portal", false, true},
        Case{"fuse.gvfsd-fuse", false, true}}) {
    // The prefix fuse alone decides nothing: fuseblk and fuse.sshfs count as network, fusectl and
    // fuse.portal as pseudo.
    EXPECT_EQ(is_network_fs(c.type), c.network) << c.type;
    EXPECT_EQ(is_pseudo_fs(c.type), c.pseudo) << c.type;
  }
}

TEST(SpaceInfo, RealAndReplaced) {
  auto real = space_info("/");
  ASSERT_TRUE(real.has_value());
  EXPECT_GT(real->fragment_size, 0u);
  EXPECT_TRUE(space_info("/no/such/path").error().not_found());
  {
    ScopedSpaceInfo fake([](const std::string& p) -> IoResult<SpaceInfo> {
      if (p == "/") return SpaceInfo{10, 4096};
      return std::unexpected(IoError::from_errno(EIO));
    });
    EXPECT_EQ(space_info("/").value().available_blocks, 10u);
    EXPECT_EQ(space_info("/x").error().err, EIO);
  }
  // Compares the fragment size because the number of free blocks can change between two calls.
  EXPECT_EQ(space_info("/").value().fragment_size, real->fragment_size);
}

}  // namespace
}  // namespace tessary::platform
