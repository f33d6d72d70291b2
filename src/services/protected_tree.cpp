#include "services/protected_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/c_path.h"
#include "common/path.h"
#include "common/text.h"
#include "platform/acl.h"
#include "platform/fd.h"
#include "platform/file_flags.h"
#include "platform/folder_walk.h"
#include "services/entry_access.h"
#include "services/throttle.h"

namespace tessary::backup {

namespace {

using platform::UniqueFd;

// One entry of the repair walk, opened by name inside the open folder dirfd without following a link:
// its flags and ACL cleared and its mode set to 0700. A folder comes back open for reading its names.
IoResult<UniqueFd> repair_entry(int dirfd, const std::string& name, bool stop_on_mode_error) {
  UniqueFd fd(::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return UniqueFd();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (S_ISLNK(st.st_mode))
    return UniqueFd();  // links hold no flags or ACL here, and their mode is not changed
  (void)platform::write_flags_fd(fd.get(), 0);
  (void)platform::clear_acl_fd(fd.get());
  // chmod through /proc reaches exactly the inode open as fd.
  if (::chmod(platform::proc_fd_path(fd.get()).c_str(), 0700) != 0 && stop_on_mode_error)
    return std::unexpected(IoError::last());
  if (!S_ISDIR(st.st_mode)) return UniqueFd();
  return UniqueFd(::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The repair walk over the tree of name in dirfd, parents before their contents, one folder open at a
// time. Entries that cannot be opened or read are skipped.
Status repair(int dirfd, const std::string& name, const std::string& path, bool stop_on_mode_error) {
  struct Level {
    std::string name;  // below the level above; path for the first
    struct stat st;
    std::vector<std::string> names;  // still to visit
  };
  std::vector<Level> levels;
  // The path of an entry of the deepest folder, only built for an error text.
  auto path_of = [&](const std::string& entry) {
    std::string p;
    for (const auto& level : levels) p = p.empty() ? level.name : paths::join(p, level.name);
    return paths::join(p, entry);
  };
  auto first = repair_entry(dirfd, name, stop_on_mode_error);
  if (!first) return fail_text(path_error(path, first.error()));
  UniqueFd current = std::move(*first);
  auto enter = [&](const std::string& entry) {
    struct stat st {};
    auto names = platform::folder_names_of(current.get(), true);
    if (::fstat(current.get(), &st) != 0 || !names) return false;
    std::reverse(names->begin(), names->end());
    levels.push_back({entry, st, std::move(*names)});
    return true;
  };
  if (!current || !enter(path)) return {};
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.names.empty()) {
      levels.pop_back();
      if (levels.empty()) break;
      auto up = platform::open_parent_checked(current.get(), levels.back().st);
      if (!up) return {};  // moved meanwhile: the rest is not reached
      current = std::move(*up);
      continue;
    }
    const std::string child = std::move(level.names.back());
    level.names.pop_back();
    auto sub = repair_entry(current.get(), child, stop_on_mode_error);
    if (!sub) return fail_text(path_error(path_of(child), sub.error()));
    if (!*sub) continue;
    std::swap(current, *sub);
    if (!enter(child)) std::swap(current, *sub);
  }
  return {};
}

}  // namespace

Status clear_protection(const std::string& path, bool stop_on_mode_error) {
  if (auto ok = check_c_path(path); !ok) return fail_text(ok.error().text);
  auto name = paths::file_name(path);
  auto parent = paths::parent(path);
  if (!name || !parent) {
    // "/" or a path ending in "..": the entry itself, still not followed when it is a link.
    return repair(AT_FDCWD, path, path, stop_on_mode_error);
  }
  const std::string folder = parent->empty() ? std::string(".") : *parent;
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  return repair(dir.get(), *name, path, stop_on_mode_error);
}

Status remove_protected_tree(const std::string& path) {
  if (auto ok = check_c_path(path); !ok) return fail_text(ok.error().text);
  if (throttle::remove_dir_all(path)) return {};
  // Only "not found" from a status that does not follow links means the tree is gone.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  TRY_VOID(clear_protection(path));
  if (auto r = throttle::remove_dir_all(path); !r) return fail_text(path_error(path, r.error()));
  return {};
}

}  // namespace tessary::backup
