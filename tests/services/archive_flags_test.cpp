/*
 * Calls set() on files in a fresh temporary folder and reads the flags back through
 * platform::read_flags, so that the state on disk is checked along with the returned result. The
 * cases go from accepted flag words, through refused ones, to a caller without the right to change
 * flags and to a symlink. Failures are compared with their exact message.
 */
#include "services/archive_flags.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/file_flags.h"
#include "support/as_nobody.h"
#include "support/temp_dir.h"

namespace tessary::archive_flags {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(ArchiveFlags, SetsAndVerifies) {
  TempDir dir;
  const auto file = write_file(dir / "f", "x");
  // Each round starts from the flags the last one left, so the 0 at the end shows that set() also
  // clears bits. It also leaves the file without the immutable flag, which would block its
  // deletion.
  for (std::uint32_t flags : {platform::kUfNodump, platform::kUfNodump | platform::kUfImmutable, 0u}) {
    ASSERT_TRUE(set(file, flags).has_value()) << flags;
    EXPECT_EQ(platform::read_flags(file).value(), flags);
  }
}

TEST(ArchiveFlags, Refusals) {
  TempDir dir;
  const auto file = write_file(dir / "f", "x");
  struct Case {
    std::uint32_t wanted;
    std::string error;
  };
  // In 0x80001 the low bit could be set by itself, yet the flags read afterwards must still be 0:
  // a refused word applies none of its bits.
  const Case cases[] = {
      {0x8000, file + ": Dateiflags 0x00008000 wiederherstellen: Operation not supported (os error 95)"},
      {0x80000,
       file +
           ": macOS-Systemflags wurden nicht wiederhergestellt (erwartet 0x00080000, vorhanden 0x00000000)"},
      {0x80001,
       file +
           ": macOS-Systemflags wurden nicht wiederhergestellt (erwartet 0x00080001, vorhanden 0x00000000)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set(file, c.wanted).error(), c.error);
    EXPECT_EQ(platform::read_flags(file).value(), 0u);
  }
  // Here the error comes without the path in front, unlike in the cases above.
  EXPECT_EQ(set(dir / "missing", 1).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(set(std::string("a\0b", 3), 1).error(), "file name contained an unexpected NUL byte");
}

// Equal flags make no change call: uid 65534 may not change the flags of a root-owned file, yet asking
// for the flags it already has succeeds. Asking for others is refused by the system.
TEST(ArchiveFlags, EqualFlagsChangeNothing) {
  TempDir dir;
  // These modes let uid 65534 reach and read the file, so a refusal can only concern the flag
  // change.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto file = write_file(dir / "f", "x");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(set(file, platform::kUfImmutable).has_value());
  auto same = testing::as_nobody([&] { return testing::outcome(set(file, platform::kUfImmutable)); });
  EXPECT_EQ(same, "ok");
  auto other = testing::as_nobody([&] { return testing::outcome(set(file, platform::kUfNodump)); });
  EXPECT_EQ(other, file + ": Dateiflags 0x00000001 wiederherstellen: Operation not permitted (os error 1)");
  EXPECT_EQ(platform::read_flags(file).value(), platform::kUfImmutable);
  // An immutable file cannot be unlinked, so the flag goes before the temporary folder does.
  ASSERT_TRUE(set(file, 0).has_value());
}

TEST(ArchiveFlags, LinksAreNotFollowed) {
  TempDir dir;
  const auto target = write_file(dir / "t", "x");
  ASSERT_EQ(::symlink(target.c_str(), (dir / "l").c_str()), 0);
  EXPECT_TRUE(set(dir / "l", 0).has_value());
  EXPECT_EQ(set(dir / "l", 1).error(),
            dir / "l" + ": Dateiflags 0x00000001 wiederherstellen: Operation not supported (os error 95)");
  EXPECT_EQ(platform::read_flags(target).value(), 0u);
}

}  // namespace
}  // namespace tessary::archive_flags
