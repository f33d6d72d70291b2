/*
 * Copies trees, single files and links with the built ditto tool on a mounted ext4 volume and
 * compares source and copy. The comparison rests on testing::snapshot, which records paths
 * relative to the root it is given, so trees in different places can be equal. Failures are
 * checked by exit status and by the exact message.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "aa_tree_snapshot.h"
#include "platform/acl.h"
#include "platform/file_flags.h"
#include "platform/xattr.h"
#include "support/mount_namespace.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

testing::ProgramResult ditto(const std::string& source, const std::string& dest) {
  return testing::run_program({std::string(TESSARY_LIBEXEC_DIR) + "/ditto", source, dest});
}

// Sets the access time to 1600000000 and the modification time to 1700000000 seconds, both with
// nsec added. The flag makes this act on a link itself, not on its target. Snapshots hold only the
// modification time.
void set_times(const std::string& path, long nsec) {
  const struct timespec t[2] = {{1600000000, nsec}, {1700000000, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// ext4, so that flags, user attributes and ACLs are all there.
class DittoTool : public testing::MountNamespaceTest {
 protected:
  void SetUp() override {
    MountNamespaceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    volume = mount_volume("Daten", testing::VolumeFs::Ext4, 64ull << 20);
    ASSERT_FALSE(volume.empty());
  }
  // Mount point of the volume; the sources and the copies both lie on it.
  std::string volume;
};

TEST_F(DittoTool, CopiesATreeWithItsMetadata) {
  const std::string src = volume + "/Safari";
  testing::write_file(src + "/Bookmarks.plist", "bookmarks");
  testing::write_file(src + "/Leer", "");
  testing::write_file(src + "/Tief/Ordner/Größe.db", std::string(200000, 'g'));
  ASSERT_EQ(::link((src + "/Bookmarks.plist").c_str(), (src + "/Tief/Zweitname").c_str()), 0);
  ASSERT_EQ(::symlink("../Bookmarks.plist", (src + "/Tief/Verweis").c_str()), 0);
  // The target does not exist, so the copy succeeds only if the link is copied as a link and not
  // followed.
  ASSERT_EQ(::symlink("/nirgendwo", (src + "/Tot").c_str()), 0);
  ASSERT_TRUE(platform::set_xattr(src + "/Bookmarks.plist", "com.apple.quarantine", "0083;x"));
  ASSERT_TRUE(platform::set_xattr(src + "/Tief", "note", "folder"));
  ASSERT_TRUE(platform::apply_acl_text(src + "/Leer",
                                       "user::rw-\nuser:65534:r--\ngroup::r--\nmask::r--\nother::---\n"));
  ASSERT_TRUE(
      platform::apply_acl_text(src + "/Tief/Ordner",
                               "user::rwx\ngroup::r-x\nother::r-x\ndefault:user::rwx\ndefault:user:65534:"
                               "rwx\ndefault:group::r-x\ndefault:mask::rwx\ndefault:other::---\n"));
  ASSERT_EQ(::chmod((src + "/Tief/Ordner/Größe.db").c_str(), 0604), 0);
  ASSERT_EQ(::chmod((src + "/Tief").c_str(), 0750), 0);
  ASSERT_TRUE(platform::write_flags(src + "/Leer", platform::kUfNodump));
  // Times come after all files, links and attributes are in place, because creating an entry
  // updates the modification time of its folder. The hard link Zweitname needs no call of its own,
  // as it shares the inode of Bookmarks.plist.
  for (const char* p :
       {"/Bookmarks.plist", "/Leer", "/Tief/Ordner/Größe.db", "/Tief/Verweis", "/Tief/Ordner", "/Tief", ""})
    set_times(src + p, 123456789);
  // Has to be the last change: an immutable folder accepts neither new entries nor new times. The
  // tool faces the same order when it fills the copy.
  ASSERT_TRUE(platform::write_flags(src + "/Tief/Ordner", platform::kUfImmutable));

  const std::string dest = volume + "/Kopie/Safari";
  // Only the parent is made here; the tool has to create Safari itself.
  ASSERT_EQ(::mkdir((volume + "/Kopie").c_str(), 0700), 0);
  auto r = ditto(src, dest);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto expected = testing::snapshot(src);
  const auto copied = testing::snapshot(dest);
  EXPECT_EQ(copied, expected);
  // These two checks name the values outright, since a property missing on both sides would still
  // compare equal above.
  EXPECT_EQ(copied.at("Tief/Zweitname").same_inode_as, "Bookmarks.plist");
  EXPECT_EQ(copied.at("Tief/Ordner").flags, platform::kUfImmutable);

  // Entries of an immutable folder cannot be removed, so the flag is taken off both trees again.
  ASSERT_TRUE(platform::write_flags(src + "/Tief/Ordner", 0));
  ASSERT_TRUE(platform::write_flags(dest + "/Tief/Ordner", 0));
}

TEST_F(DittoTool, FileAndLinkSources) {
  const std::string file = testing::write_file(volume + "/History.db", "history");
  // 42 ns would be lost by a copy that keeps times only to the microsecond.
  set_times(file, 42);
  ASSERT_EQ(::symlink("History.db", (volume + "/Zuletzt").c_str()), 0);
  ASSERT_EQ(::mkdir((volume + "/Ziel").c_str(), 0700), 0);

  // To a new name, and into an existing folder.
  EXPECT_EQ(ditto(file, volume + "/Ziel/Kopie.db").status, 0);
  // The destination is a folder, so the copy appears in it under the source's own name,
  // History.db.
  EXPECT_EQ(ditto(file, volume + "/Ziel").status, 0);
  EXPECT_EQ(ditto(volume + "/Zuletzt", volume + "/Ziel/Zuletzt").status, 0);
  const auto copied = testing::snapshot(volume + "/Ziel");
  // Covers the whole volume, but only its top-level entries are used. Kopie.db and History.db in
  // Ziel must be separate files: were they hard links of each other, Kopie.db would carry a
  // same_inode_as that the original lacks.
  const auto original = testing::snapshot(volume);
  EXPECT_EQ(copied.at("Kopie.db"), original.at("History.db"));
  EXPECT_EQ(copied.at("History.db"), original.at("History.db"));
  EXPECT_EQ(copied.at("Zuletzt"), original.at("Zuletzt"));
}

TEST_F(DittoTool, FailuresNameThePath) {
  auto r = ditto(volume + "/fehlt", volume + "/x");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ditto: " + volume + "/fehlt: No such file or directory (os error 2)\n");
  testing::write_file(volume + "/a", "a");
  testing::write_file(volume + "/b", "b");
  r = ditto(volume + "/a", volume + "/b");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ditto: " + volume + "/b: File exists (os error 17)\n");
  // The refused copy must leave the existing file as it was.
  EXPECT_EQ(testing::read_file(volume + "/b"), "b");
  // An empty destination and a missing one both fail.
  EXPECT_EQ(ditto(volume + "/a", "").status, 1);
  EXPECT_EQ(testing::run_program({std::string(TESSARY_LIBEXEC_DIR) + "/ditto", volume + "/a"}).status, 1);
}

}  // namespace
}  // namespace tessary
