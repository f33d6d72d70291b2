#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessary::files {

namespace {

IoResult<std::string> read_open(const std::string& path, int flags, bool regular_only) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return std::unexpected(IoError::last());
  std::string out;
  struct stat st;
  const bool have_status = ::fstat(fd, &st) == 0;
  if (regular_only && (!have_status || !S_ISREG(st.st_mode))) {
    ::close(fd);
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "not a regular file"));
  }
  if (have_status && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError e = IoError::last();
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

IoResult<std::string> read_all(const std::string& path) {
  return read_open(path, 0, false);
}

IoResult<std::string> read_regular_nofollow(const std::string& path) {
  return read_open(path, O_NOFOLLOW | O_NONBLOCK, true);
}

}  // namespace tessary::files
