/*
 * Checks setting, reading, listing and removing extended attributes by path and by open
 * descriptor. Callers use names without the user. prefix, and direct system calls confirm what is
 * really on disk. An absent attribute is an empty optional, whereas an absent file is an error.
 */
#include "platform/xattr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>

#include "support/temp_dir.h"

namespace tessary::platform {
namespace {

using testing::TempDir;
using testing::write_file;

// Needs a privileged process, since Linux lets only CAP_SYS_ADMIN set trusted attributes.
TEST(Xattr, UserNamespaceUnderNamesWithoutPrefix) {
  TempDir dir;
  const auto file = write_file(dir / "f", "x");
  // The explicit length 3 keeps the zero byte; without it the string would end after v.
  ASSERT_TRUE(set_xattr(file, "com.example.tag", std::string("v\0w", 3)).has_value());
  ASSERT_TRUE(set_xattr(file, "empty", "").has_value());
  // Other namespaces are not the data's own.
  ASSERT_EQ(::lsetxattr(file.c_str(), "trusted.hidden", "t", 1, 0), 0);
  // A null buffer of size 0 only asks for the length.
  ASSERT_EQ(::lgetxattr(file.c_str(), "user.com.example.tag", nullptr, 0), 3);

  auto names = list_xattrs(file).value();
  // The order of listed names is not fixed, so they are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"com.example.tag", "empty"}));
  EXPECT_EQ(get_xattr(file, "com.example.tag").value(), std::string("v\0w", 3));
  EXPECT_EQ(get_xattr(file, "empty").value(), "");
  EXPECT_EQ(get_xattr(file, "missing").value(), std::nullopt);
  EXPECT_EQ(get_xattr(file, "hidden").value(), std::nullopt);

  ASSERT_TRUE(remove_xattr(file, "empty").has_value());
  // The second removal is deliberate: removing an absent attribute succeeds.
  ASSERT_TRUE(remove_xattr(file, "empty").has_value());
  EXPECT_EQ(list_xattrs(file).value(), std::vector<std::string>{"com.example.tag"});
}

TEST(Xattr, LargeValuesAreReadWhole) {
  TempDir dir;
  const auto file = write_file(dir / "f", "x");
  std::string big(3000, 'q');
  ASSERT_TRUE(set_xattr(file, "big", big).has_value());
  EXPECT_EQ(get_xattr(file, "big").value(), big);
}

TEST(Xattr, LinksCarryNoneAndAreNotFollowed) {
  TempDir dir;
  const auto target = write_file(dir / "target", "x");
  ASSERT_TRUE(set_xattr(target, "a", "1").has_value());
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
  EXPECT_TRUE(list_xattrs(dir / "link").value().empty());
  EXPECT_EQ(get_xattr(dir / "link", "a").value(), std::nullopt);
  // Linux refuses user attributes on symbolic links. Had the call followed the link, b would show
  // up on the target below.
  EXPECT_FALSE(set_xattr(dir / "link", "b", "2").has_value());
  EXPECT_EQ(list_xattrs(target).value(), std::vector<std::string>{"a"});
}

TEST(Xattr, OpenEntryGivesTheSameAsItsPath) {
  TempDir dir;
  const auto file = write_file(dir / "f", "x");
  // A read-only descriptor is enough to set attributes, as the right to write is checked on the
  // file itself.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(set_xattr_fd(fd, "a", std::string("1\0", 2)).has_value());
  EXPECT_EQ(get_xattr(file, "a").value(), std::string("1\0", 2));
  EXPECT_EQ(list_xattrs_fd(fd).value(), std::vector<std::string>{"a"});
  EXPECT_EQ(get_xattr_fd(fd, "a").value(), std::string("1\0", 2));
  EXPECT_EQ(get_xattr_fd(fd, "missing").value(), std::nullopt);
  ::close(fd);
}

TEST(Xattr, MissingEntryIsNotFound) {
  TempDir dir;
  EXPECT_TRUE(list_xattrs(dir / "missing").error().not_found());
  EXPECT_TRUE(get_xattr(dir / "missing", "a").error().not_found());
}

}  // namespace
}  // namespace tessary::platform
