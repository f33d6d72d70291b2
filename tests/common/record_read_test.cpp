/*
 * Checks the reading of small record files: a path is accepted only if it names a regular file
 * within the caller's size limit, and a refusal says what was found instead. The first test puts
 * different kinds of entries in one temporary folder and reads them through one table; the second
 * probes the limit itself and the opened descriptor.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/file_read.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(RecordRead, RefusesWhatIsNoRecordAndNamesIt) {
  TempDir dir;
  write_file(dir / "ok.json", "{}");
  ::symlink((dir / "ok.json").c_str(), (dir / "link.json").c_str());
  ::symlink("/dev/zero", (dir / "zero.json").c_str());
  ::mkdir((dir / "folder.json").c_str(), 0755);
  ::mkfifo((dir / "fifo.json").c_str(), 0644);
  // Sparse: the size is there, the blocks are not.
  const int fd = ::open((dir / "huge.json").c_str(), O_WRONLY | O_CREAT, 0644);
  // off_t{64} makes the shift run in off_t, as 64 << 30 (64 GiB) would overflow an int.
  ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
  ::close(fd);

  struct Case {
    std::string name;
    std::string error;  // "" when the record is read
  } cases[] = {
      {"ok.json", ""},
      {"link.json", dir / "link.json: a symbolic link, which is not followed"},
      {"zero.json", dir / "zero.json: a symbolic link, which is not followed"},
      {"folder.json", dir / "folder.json: is a folder"},
      {"fifo.json", dir / "fifo.json: is a FIFO"},
      {"huge.json", dir / "huge.json: larger than 1024 bytes, more than such a record ever holds"},
      {"missing.json", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = files::read_record(dir / c.name, 1024);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text;
      EXPECT_EQ(*r, "{}");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, c.error) << c.name;
    }
  }
  EXPECT_TRUE(files::read_record(dir / "missing.json", 1024).error().not_found());
  // zero.json leads to this same device but is refused as a link; named directly, it is refused as
  // a device.
  EXPECT_EQ(files::read_record("/dev/zero", 1024).error().text, "/dev/zero: is a device");
}

TEST(RecordRead, TheBoundIsInclusiveAndTheOpenFileIsBlocking) {
  TempDir dir;
  write_file(dir / "r", std::string(100, 'x'));
  EXPECT_TRUE(files::read_record(dir / "r", 100));
  EXPECT_FALSE(files::read_record(dir / "r", 99));
  auto file = files::open_record(AT_FDCWD, dir / "r", 100, "r");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 100u);
  // The descriptor comes back with O_NONBLOCK clear. The open itself still must not wait on
  // something like fifo.json, which has no writer and would hold up a plain blocking open.
  EXPECT_EQ(::fcntl(file->fd(), F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
}  // namespace tessary
