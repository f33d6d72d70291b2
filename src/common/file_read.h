// Reading files into memory, with the I/O error kept so callers can tell "not found" from every other
// failure. Records that come from a backup disk go through open_record/read_record: a disk may hold a
// link, a FIFO, a device or a huge file where a record should be, and none of them may make a reader
// follow it, wait for good or fill the memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace tessary::files {

// The file's bytes; a path holding a NUL byte is an InvalidInput error.
[[nodiscard]] IoResult<std::string> read_all(const std::string& path);

// Like read_all, but only a regular file that is not a symbolic link is read (else an InvalidInput
// error); a FIFO swapped in is never waited on.
[[nodiscard]] IoResult<std::string> read_regular_nofollow(const std::string& path);

// An open record file: a regular file, at most its bound in size when it was opened. Owns the descriptor.
class RecordFile {
 public:
  RecordFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  RecordFile(RecordFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  RecordFile& operator=(RecordFile&&) = delete;
  RecordFile(const RecordFile&) = delete;
  ~RecordFile();

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] uint64_t size() const { return size_; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
  uint64_t size_;
};

// Opens name in the open folder dirfd (AT_FDCWD: name is a path) for reading, without following a link
// at the last step and without waiting on a FIFO or device. Refused, naming shown: a symbolic link, an
// entry that is not a regular file, a file larger than max_bytes. Other failures are the system's error
// (so "not found" stays "not found").
[[nodiscard]] IoResult<RecordFile> open_record(int dirfd, const std::string& name, uint64_t max_bytes,
                                               std::string_view shown);

// The whole content of such a file; a file that grows past max_bytes while it is read is refused too.
[[nodiscard]] IoResult<std::string> read_record(int dirfd, const std::string& name, uint64_t max_bytes,
                                                std::string_view shown);
[[nodiscard]] IoResult<std::string> read_record(const std::string& path, uint64_t max_bytes);

}  // namespace tessary::files
