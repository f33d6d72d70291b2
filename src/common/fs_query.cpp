#include "common/fs_query.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tessary::files {

bool can_stat(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

IoResult<std::vector<std::string>> folder_names(const std::string& dir) {
  if (dir.find('\0') != std::string::npos)
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(IoError::last());
  const int fd = ::dirfd(d);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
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
    if (e->d_type != DT_DIR && (::fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode))) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

}  // namespace tessary::files
