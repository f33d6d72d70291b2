/*
 * Lists the folders below the users root and marks for each whether it can be read and whether it
 * is the current user's. Names and paths are converted to valid UTF-8 for the result, while the
 * file system calls and the comparison with the home folder's name use the raw bytes. An entry
 * that cannot be examined is left out, and a root that cannot be opened gives an empty list.
 */
#include "inventory/user_folders.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "common/path.h"
#include "common/text.h"
#include "inventory/locations.h"
#include "platform/home_dir.h"

namespace tessary {

namespace {

// Whether the path can be read: a regular file opened for reading, anything else listed as a folder.
bool can_read(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Opening is tried for real, since permission bits alone do not show every refusal. For a
  // folder, success means that it can be listed, not that its contents can be read.
  if (S_ISREG(st.st_mode)) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
  }
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  ::closedir(dir);
  return true;
}

}  // namespace

Json UserFolder::to_json() const {
  return Json{{"name", name}, {"path", path}, {"readable", readable}, {"is_current_user", is_current_user}};
}

std::vector<UserFolder> list_user_folders() {
  std::optional<std::string> current;
  if (auto home = platform::find_home_dir()) current = paths::file_name(*home);

  std::vector<UserFolder> folders;
  const std::string root = inventory::locations().users_root;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
  if (!dir) return folders;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string raw = entry->d_name;
    if (raw.starts_with(".") || raw == "Shared" || raw == "Guest") continue;
    std::string path = paths::join(root, raw);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    folders.push_back(UserFolder{text::lossy_utf8(raw), text::lossy_utf8(path), can_read(path),
                                 current.has_value() && *current == raw});
  }
  std::ranges::stable_sort(folders, [](const UserFolder& a, const UserFolder& b) {
    if (a.is_current_user != b.is_current_user) return a.is_current_user;
    return a.name < b.name;
  });
  return folders;
}

}  // namespace tessary
