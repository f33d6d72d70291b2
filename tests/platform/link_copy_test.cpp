/*
 * Checks that copying a symbolic link makes a new link with the same target bytes, times and,
 * where permitted, owner. The targets are missing on purpose, so a step that resolved the link
 * would fail.
 */
#include "platform/link_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/as_nobody.h"
#include "support/temp_dir.h"

namespace tessary::platform {
namespace {

using testing::TempDir;

TEST(LinkCopy, CopiesTargetBytesAndTimesNotTheTarget) {
  TempDir dir;
  const std::string target = "missing/\xff\xfe-not-utf8";
  ASSERT_EQ(::symlink(target.c_str(), (dir / "src").c_str()), 0);
  // The first entry is the access time, the second the modification time. All four numbers differ,
  // so swapped or truncated times would show.
  const struct timespec times[2] = {{1'600'000'000, 123'456'789}, {1'500'000'000, 987'654'321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  ASSERT_TRUE(copy_link(dir / "src", dir / "dst").has_value());
  struct stat st {};
  // lstat comes before read_link because reading a link can refresh its access time, and one this
  // old is updated even under relatime.
  ASSERT_EQ(::lstat((dir / "dst").c_str(), &st), 0);
  EXPECT_EQ(read_link(dir / "dst").value(), target);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987'654'321);
  EXPECT_EQ(st.st_atim.tv_sec, 1'600'000'000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123'456'789);
}

TEST(LinkCopy, LongTargetsAndRefusals) {
  TempDir dir;
  // A single name of 1,000 bytes could not exist as a file, but a link only stores it, so it must
  // come back uncut.
  const std::string target(1000, 'a');
  ASSERT_EQ(::symlink(target.c_str(), (dir / "src").c_str()), 0);
  ASSERT_TRUE(copy_link(dir / "src", dir / "dst").has_value());
  EXPECT_EQ(read_link(dir / "dst").value(), target);
  EXPECT_EQ(copy_link(dir / "src", dir / "dst").error().err, EEXIST);
  testing::write_file(dir / "file", "x");
  // readlink answers EINVAL for anything that is not a link.
  EXPECT_EQ(copy_link(dir / "file", dir / "dst2").error().err, EINVAL);
  EXPECT_TRUE(copy_link(dir / "none", dir / "dst3").error().not_found());
}

TEST(LinkCopy, OwnerIsKeptWhereThePrivilegeAllows) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  TempDir dir;
  // Lets the unprivileged user create its copy in a folder that root owns.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(::symlink("t", (dir / "src").c_str()), 0);
  ASSERT_EQ(::lchown((dir / "src").c_str(), testing::kNobody, testing::kNobody), 0);
  ASSERT_TRUE(copy_link(dir / "src", dir / "dst").has_value());
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::kNobody);
  EXPECT_EQ(st.st_gid, testing::kNobody);

  // Without the privilege the copy of a root-owned link is made and stays the copier's own.
  ASSERT_EQ(::symlink("t", (dir / "root-link").c_str()), 0);
  // The outcome comes back as a string, so a failed comparison shows the error or the wrong owner.
  auto r = testing::as_nobody([&]() -> std::string {
    if (auto c = copy_link(dir / "root-link", dir / "copy"); !c) return c.error().text;
    struct stat made {};
    if (::lstat((dir / "copy").c_str(), &made) != 0) return "lstat";
    return made.st_uid == testing::kNobody ? "ok" : "owner " + std::to_string(made.st_uid);
  });
  EXPECT_EQ(r, "ok");
}

}  // namespace
}  // namespace tessary::platform
