/*
 * Lists an open folder and climbs to its parent, both from a descriptor, so a walk can go back up
 * holding only the status of the folders above.
 */
#include "platform/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tessary::platform {

IoResult<std::vector<std::string>> folder_names_of(int fd, bool partial) {
  // The duplicate shares its read position with fd, so the stream is rewound before reading;
  // otherwise an earlier listing would leave it empty.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(IoError::last());
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    IoError e = IoError::last();
    ::close(own);
    return std::unexpected(e);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (ent == nullptr) break;
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0 && !partial) return std::unexpected(IoError::from_errno(err));
  return names;
}

IoResult<UniqueFd> open_parent_checked(int fd, const struct stat& expected) {
  UniqueFd up(::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!up) return std::unexpected(IoError::last());
  struct stat st {};
  if (::fstat(up.get(), &st) != 0) return std::unexpected(IoError::last());
  // Device and inode together identify the folder, since inode numbers repeat across file systems.
  if (st.st_dev != expected.st_dev || st.st_ino != expected.st_ino)
    return std::unexpected(IoError::custom(IoErrorKind::Other, "folder moved during the walk"));
  return up;
}

}  // namespace tessary::platform
