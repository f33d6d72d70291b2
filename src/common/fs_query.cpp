/*
 * Answers questions about paths and open folders: whether a status can be read, which names a
 * folder holds, where a link points. The two boolean checks follow links and turn every failure
 * into false, while the others return the IoError. entry_names and entries_with_types share
 * for_each_entry, which leaves the caller's descriptor open.
 */
#include "common/fs_query.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessary::files {

bool can_stat(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

IoResult<std::vector<std::string>> folder_names(const std::string& dir) {
  if (dir.find('\0') != std::string::npos)
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(IoError::last());
  const int fd = ::dirfd(d);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, and the
    // fstatat below may have set it.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        // Taken before closedir, which may change errno.
        IoError error = IoError::last();
        ::closedir(d);
        return std::unexpected(error);
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type != DT_DIR && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    // DT_DIR needs no further call. For a link or an unknown type, fstatat with flags 0 follows
    // the link, so a dangling one is skipped.
    if (e->d_type != DT_DIR && (::fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode))) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

namespace {

// Calls each(entry) for every entry of the open folder dirfd but "." and "..", read through a descriptor
// of its own from the start.
template <typename Each>
IoStatus for_each_entry(int dirfd, Each&& each) {
  // closedir closes the descriptor its stream was given, so the stream gets a copy. The copy
  // shares its read position with dirfd, which is why the stream is rewound before reading.
  int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(IoError::last());
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    IoError e = IoError::last();
    ::close(copy);
    return std::unexpected(e);
  }
  ::rewinddir(dir);
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(IoError::from_errno(err));
      return {};
    }
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    // The entry is valid only until the next readdir, so each must copy what it keeps.
    each(*d);
  }
}

}  // namespace

IoResult<std::vector<std::string>> entry_names(int dirfd) {
  std::vector<std::string> names;
  TRY_VOID(for_each_entry(dirfd, [&](const dirent& d) { names.emplace_back(d.d_name); }));
  return names;
}

IoResult<std::vector<std::pair<std::string, unsigned char>>> entries_with_types(int dirfd) {
  std::vector<std::pair<std::string, unsigned char>> out;
  TRY_VOID(for_each_entry(dirfd, [&](const dirent& d) { out.emplace_back(d.d_name, d.d_type); }));
  return out;
}

IoResult<std::string> read_link_at(int dirfd, const char* name) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
    if (n < 0) return std::unexpected(IoError::last());
    // readlinkat cuts a long target without saying so, so a full buffer counts as cut: a 256-byte
    // target fills the first buffer and is read again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tessary::files
