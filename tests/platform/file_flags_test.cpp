/*
 * Sets flag words on real files, folders and links and reads them back, by path and relative to an
 * open folder. Append-only and immutable files cannot be unlinked, even by root, so the tests that
 * set these flags write 0 again before the temporary folder goes away.
 */
#include "platform/file_flags.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace tessary::platform {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(FileFlags, SetAndReadEachSupportedBit) {
  TempDir dir;
  const auto file = write_file(dir / "f", "x");
  ASSERT_EQ(read_flags(file).value(), 0u);
  // Each write replaces the whole word: after kUfNodump, writing kUfAppend must read back without
  // the first flag. The 0 stands last so that the file ends up removable.
  for (std::uint32_t flags : {kUfNodump, kUfAppend, kUfImmutable, kSupportedFlags, 0u}) {
    ASSERT_TRUE(write_flags(file, flags).has_value()) << flags;
    EXPECT_EQ(read_flags(file).value(), flags);
  }
  ::mkdir((dir / "d").c_str(), 0755);
  ASSERT_TRUE(write_flags(dir / "d", kUfNodump).has_value());
  EXPECT_EQ(read_flags(dir / "d").value(), kUfNodump);
}

TEST(FileFlags, ImmutableFileRefusesChanges) {
  TempDir dir;
  const auto file = write_file(dir / "f", "x");
  ASSERT_TRUE(write_flags(file, kUfImmutable).has_value());
  EXPECT_NE(::unlink(file.c_str()), 0);
  EXPECT_EQ(errno, EPERM);
  // Clearing the flag has to work on a file that is still immutable; the unlink after it then
  // succeeds.
  ASSERT_TRUE(write_flags(file, 0).has_value());
  EXPECT_EQ(::unlink(file.c_str()), 0);
}

TEST(FileFlags, BitsLinuxCannotHoldFailAsUnsupported) {
  TempDir dir;
  const auto file = write_file(dir / "f", "x");
  // 0x8001 adds bit 0x1 to 0x8000. A word is refused as a whole, not set in part, which the read
  // after the loop confirms.
  for (std::uint32_t flags : {0x8u, 0x8000u, 0x80000u, 0x8001u}) {
    auto r = write_flags(file, flags);
    ASSERT_FALSE(r.has_value()) << flags;
    EXPECT_EQ(r.error().text, "Operation not supported (os error 95)");
  }
  EXPECT_EQ(read_flags(file).value(), 0u);  // nothing was set on the way
}

TEST(FileFlags, LinksAreNeverFollowedAndHoldNoFlags) {
  TempDir dir;
  const auto target = write_file(dir / "target", "x");
  ASSERT_TRUE(write_flags(target, kUfNodump).has_value());
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(read_flags(dir / "link").value(), 0u);
  // A link holds no flags, so writing 0 asks for nothing and succeeds, while any set bit fails.
  // Had this write followed the link, the target's kUfNodump would be gone below.
  EXPECT_TRUE(write_flags(dir / "link", 0).has_value());
  auto r = write_flags(dir / "link", kUfNodump);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().err, EOPNOTSUPP);
  EXPECT_EQ(read_flags(target).value(), kUfNodump);  // the target was not touched
}

TEST(FileFlags, ReadRelativeToAnOpenFolderAndMissingEntries) {
  TempDir dir;
  write_file(dir / "f", "x");
  ASSERT_TRUE(write_flags(dir / "f", kUfAppend).has_value());
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_flags_at(fd, "f").value(), kUfAppend);
  EXPECT_EQ(read_flags_at(fd, "").value(), 0u);
  EXPECT_TRUE(read_flags_at(fd, "missing").error().not_found());
  ::close(fd);
  EXPECT_TRUE(read_flags(dir / "missing").error().not_found());
  ASSERT_TRUE(write_flags(dir / "f", 0).has_value());
}

}  // namespace
}  // namespace tessary::platform
