/*
 * Repeats read, pread or write until the whole buffer has moved, because one call may transfer
 * less than asked. On an error, bytes moved earlier stay moved.
 */
#include "common/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace tessary::files {

IoStatus read_exact(int fd, std::span<char> buf, std::optional<uint64_t> offset) {
  size_t done = 0;
  while (done < buf.size()) {
    // With offset 100 and 30 bytes done, the next pread starts at 130.
    ssize_t n = offset ? ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(*offset + done))
                       : ::read(fd, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    // Zero means end of file here, since the loop never asks for zero bytes.
    if (n == 0)
      return std::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    done += static_cast<size_t>(n);
  }
  return {};
}

IoStatus write_all(int fd, std::span<const char> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tessary::files
