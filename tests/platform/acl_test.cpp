/*
 * Checks that ACLs written and read as text survive the trip through real files, folders and links
 * in a temporary folder. The parameterized test applies a text, reads it back and applies the
 * result to a second object, so the reader's output must also be valid input. The other tests
 * cover texts that reduce to mode bits, removal, refusals and links.
 */
#include "platform/acl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd.h"
#include "support/temp_dir.h"

namespace tessary::platform {
namespace {

using testing::TempDir;
using testing::write_file;

enum class Kind { File, Dir, Link };

// Returns the path so that a call can stand where the path is needed. The path must be unused,
// since symlink fails with EEXIST on an existing one.
std::string make(const std::string& path, Kind kind) {
  switch (kind) {
    case Kind::File:
      write_file(path, "");
      break;
    case Kind::Dir:
      ::mkdir(path.c_str(), 0777);
      break;
    case Kind::Link:
      // The target does not exist, so a call that followed the link would fail with ENOENT.
      EXPECT_EQ(::symlink("missing", path.c_str()), 0);
      break;
  }
  return path;
}

struct RoundTrip {
  const char* name;
  Kind kind;
  std::string text;
};

// GoogleTest finds this by argument type and prints the case name instead of the bytes of the
// struct.
void PrintTo(const RoundTrip& c, std::ostream* os) {
  *os << c.name;
}

class AclRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// What is read from a source, applied to a fresh object of its kind, reads back the same.
TEST_P(AclRoundTrip, ApplyToFreshObjectReadsBackTheSameText) {
  const auto& c = GetParam();
  TempDir dir;
  const auto source = make(dir / "source", c.kind);
  ASSERT_TRUE(apply_acl_text(source, c.text).has_value());
  const std::string read = read_acl_text(source).value();
  EXPECT_EQ(read, c.text);
  EXPECT_TRUE(is_valid_acl_text(read));
  // open follows links and this link's target is missing, so links are checked by path alone.
  if (c.kind != Kind::Link) {
    // Through an open handle, which answers for itself, as through the path handle above.
    UniqueFd open(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(open);
    EXPECT_EQ(read_acl_text_fd(open.get()).value(), c.text);
  }
  const auto fresh = make(dir / "fresh", c.kind);
  ASSERT_TRUE(apply_acl_text(fresh, read).has_value());
  EXPECT_EQ(read_acl_text(fresh).value(), read);
}

// Texts are compared as strings, so each must have the order and spelling the reader gives, access
// entries before default ones. The names become test names and must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Texts, AclRoundTrip,
    ::testing::Values(RoundTrip{"PlainFile", Kind::File, ""}, RoundTrip{"PlainDir", Kind::Dir, ""},
                      RoundTrip{"Link", Kind::Link, ""},
                      RoundTrip{"FileNamedUser", Kind::File,
                                "user::rw-\nuser:1234:r--\ngroup::r--\nmask::r--\nother::---\n"},
                      RoundTrip{"FileNamedGroup", Kind::File,
                                "user::rwx\ngroup::r-x\ngroup:4321:rwx\nmask::rwx\nother::r--\n"},
                      RoundTrip{
                          "DirAccessAndDefault", Kind::Dir,
                          "user::rwx\nuser:1234:r-x\ngroup::r-x\nmask::r-x\nother::---\n"
                          "default:user::rwx\ndefault:user:1234:rwx\ndefault:group::r-x\ndefault:mask::rwx\n"
                          "default:other::---\n"},
                      RoundTrip{"DirDefaultOnly", Kind::Dir,
                                "default:user::rwx\ndefault:group::r-x\ndefault:other::r-x\n"}),
    [](const auto& info) { return info.param.name; });

TEST(Acl, MinimalAclIsNone) {
  TempDir dir;
  const auto file = write_file(dir / "f", "");
  // The three base entries say no more than mode bits do: rwx, r-- and --- are 7, 4 and 0, hence
  // 0740 below.
  ASSERT_TRUE(apply_acl_text(file, "user::rwx\ngroup::r--\nother::---\n").has_value());
  EXPECT_EQ(read_acl_text(file).value(), "");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0740u);
}

TEST(Acl, EmptyTextRemovesAnExtendedAcl) {
  TempDir dir;
  ::mkdir((dir / "d").c_str(), 0755);
  // Holds access and default entries, so the empty text has to clear both kinds.
  const std::string text =
      "user::rwx\nuser:7:rwx\ngroup::r-x\nmask::rwx\nother::r-x\n"
      "default:user::rwx\ndefault:group::r-x\ndefault:other::---\n";
  ASSERT_TRUE(apply_acl_text(dir / "d", text).has_value());
  ASSERT_TRUE(apply_acl_text(dir / "d", "").has_value());
  EXPECT_EQ(read_acl_text(dir / "d").value(), "");
}

TEST(Acl, RefusalsAndInvalidTexts) {
  TempDir dir;
  const auto file = write_file(dir / "f", "");
  make(dir / "link", Kind::Link);
  // The second text has an empty line between entries; the third lacks the base entries for owner,
  // group and other.
  for (const char* bad : {"garbage", "user::rwx\n\ngroup::r--\nother::---\n", "user:1234:rwx\n"}) {
    EXPECT_FALSE(is_valid_acl_text(bad)) << bad;
    auto r = apply_acl_text(file, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().err, EINVAL);
  }
  const std::string named = "user::rw-\nuser:5:r--\ngroup::r--\nmask::r--\nother::---\n";
  EXPECT_EQ(apply_acl_text(dir / "link", named).error().err, ENOTSUP);
  // This text is well formed, but only folders can carry default entries.
  EXPECT_EQ(apply_acl_text(file, "default:user::rwx\ndefault:group::r-x\ndefault:other::---\n").error().err,
            ENOTSUP);
  EXPECT_TRUE(read_acl_text(dir / "missing").error().not_found());
}

TEST(Acl, ReadsTheLinkNotItsTarget) {
  TempDir dir;
  const auto target = write_file(dir / "target", "");
  ASSERT_TRUE(
      apply_acl_text(target, "user::rw-\nuser:9:rw-\ngroup::---\nmask::rw-\nother::---\n").has_value());
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(read_acl_text(dir / "link").value(), "");
  // Had this followed the link, the target would have lost its named user and the last check would
  // fail.
  ASSERT_TRUE(apply_acl_text(dir / "link", "").has_value());
  EXPECT_NE(read_acl_text(target).value(), "");
}

}  // namespace
}  // namespace tessary::platform
