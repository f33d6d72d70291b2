/*
 * Recreates a link from its status and target text, using calls that act on the link itself, and
 * unlinks the new one if a later step fails.
 */
#include "platform/link_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessary::platform {

IoResult<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(IoError::last());
    // readlink cuts a long target without an error, so a full buffer may hide more. A target of
    // exactly 256 bytes therefore takes a second pass with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

IoStatus copy_link(const std::string& source, const std::string& dest) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISLNK(st.st_mode)) return std::unexpected(IoError::from_errno(EINVAL));
  std::string target = TRY(read_link(source));
  // An existing dest fails here and returns without undo, so an entry this call did not make is
  // never removed.
  if (::symlinkat(target.c_str(), AT_FDCWD, dest.c_str()) != 0) return std::unexpected(IoError::last());
  auto undo = [&dest] {
    // The error is captured first because unlink may overwrite errno.
    IoError e = IoError::last();
    ::unlink(dest.c_str());
    return std::unexpected(std::move(e));
  };
  struct stat made {};
  if (::lstat(dest.c_str(), &made) != 0) return undo();
  // Only a privileged process may give the copy another owner; without the privilege it stays ours.
  if ((made.st_uid != st.st_uid || made.st_gid != st.st_gid) &&
      ::lchown(dest.c_str(), st.st_uid, st.st_gid) != 0 && errno != EPERM)
    return undo();
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, dest.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return undo();
  return {};
}

}  // namespace tessary::platform
