/*
 * Small helpers for owning descriptors, making and enlarging pipes, dropping cached file data and
 * naming a descriptor as a path.
 */
#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

namespace tessary::platform {

void UniqueFd::reset(int fd) {
  // A negative number stands for no descriptor. Passing the descriptor already held would close it
  // and keep its dead number.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

IoResult<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void widen_pipe(int fd, size_t bytes) {
  (void)::fcntl(fd, F_SETPIPE_SZ, int(bytes));
}

void drop_cached_pages(int fd, uint64_t offset, uint64_t length) {
#if defined(POSIX_FADV_DONTNEED)
  (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
#else
  (void)fd;
  (void)offset;
  (void)length;
#endif
}

std::string proc_fd_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace tessary::platform
