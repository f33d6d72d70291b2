/*
 * Removes a tree depth first with an explicit stack instead of recursion, so deep nesting costs
 * heap, not call stack. remove_tree opens the parent folder and walk_remove goes on from there,
 * handing each entry to a callback by folder descriptor and name; remove_tree_plain supplies
 * unlink_entry as that callback. A folder is handed over after its names are used up.
 */
#include "services/tree_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/path.h"
#include "platform/fd.h"
#include "platform/folder_walk.h"

namespace tessary::throttle {

namespace {

using paths::parent_or_dot;

}  // namespace

IoStatus walk_remove(int dir, const char* name, bool strict, const RemoveEntry& remove) {
  // st identifies the folder again when the walk climbs back to it from a child.
  struct Level {
    std::string name;
    struct stat st;
    std::vector<std::string> names;  // still to visit
  };
  std::vector<Level> levels;
  platform::UniqueFd current;  // the folder of levels.back()
  // The folder holding levels.back(): dir at the top, else the one above current.
  auto parent_fd = [&]() -> IoResult<platform::UniqueFd> {
    // An empty descriptor stands for dir, which belongs to the caller and must not be closed here.
    if (levels.size() == 1) return platform::UniqueFd();
    return platform::open_parent_checked(current.get(), levels[levels.size() - 2].st);
  };

  // One entry in the open folder at: removed at once, or entered as a new level.
  auto visit = [&](int at, const std::string& entry) -> IoStatus {
    const bool top = levels.empty();
    auto failed = [&](int err) -> IoStatus {
      if (!strict || (!top && err == ENOENT)) return {};
      return std::unexpected(IoError::from_errno(err));
    };
    auto vanished_ok = [&](IoStatus r) -> IoStatus {
      if (!r && !top && r.error().not_found()) return {};
      return r;
    };
    struct stat st;
    if (::fstatat(at, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (strict) return failed(errno);
      return remove(at, entry.c_str(), nullptr, false);
    }
    if (!S_ISDIR(st.st_mode)) return vanished_ok(remove(at, entry.c_str(), &st, false));
    platform::UniqueFd fd(::openat(at, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      // Swapped for a link or file since its status was read: that is removed as an entry.
      if (errno == ENOTDIR || errno == ELOOP) return remove(at, entry.c_str(), nullptr, false);
      if (strict) return failed(errno);
      // A folder that cannot be read may still be empty, and removing it needs rights on its
      // parent only, so it is tried anyway.
      return remove(at, entry.c_str(), &st, true);
    }
    auto names = platform::folder_names_of(fd.get(), !strict);
    if (!names) {
      if (strict) return failed(names.error().err ? names.error().err : EIO);
      return remove(at, entry.c_str(), &st, true);
    }
    std::reverse(names->begin(), names->end());  // taken from the back, in the order read
    levels.push_back({entry, st, std::move(*names)});
    current = std::move(fd);
    return {};
  };

  TRY_VOID(visit(dir, name));
  while (!levels.empty()) {
    Level& level = levels.back();
    if (!level.names.empty()) {
      // Moved out before visit, which may push a level and so invalidate the reference level.
      const std::string child = std::move(level.names.back());
      level.names.pop_back();
      // visit sets current only when it enters a folder; here then closes at the end of this turn,
      // so the number of open folders does not grow with depth.
      platform::UniqueFd here = std::move(current);
      TRY_VOID(visit(here.get(), child));
      if (!current) current = std::move(here);  // nothing entered: still reading this folder
      continue;
    }
    // The way up is opened through the folder itself, so this must come before its removal.
    platform::UniqueFd up = TRY(parent_fd());
    const int at = up ? up.get() : dir;
    const bool top = levels.size() == 1;
    IoStatus r = remove(at, level.name.c_str(), &level.st, true);
    if (!r && !(!top && r.error().not_found())) return r;
    levels.pop_back();
    current = std::move(up);
  }
  return {};
}

IoStatus remove_tree(std::string_view path, bool strict, const RemoveEntry& remove) {
  auto name = paths::file_name(path);
  if (!name)
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidInput, "cannot remove a path without a final name"));
  std::string parent = parent_or_dot(path);
  // Links in the parent path are followed; only the last name is kept from that, by walk_remove.
  platform::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(IoError::last());
  return walk_remove(dir.get(), name->c_str(), strict, remove);
}

IoStatus unlink_entry(int dir, const char* name, bool is_dir) {
  if (::unlinkat(dir, name, is_dir ? AT_REMOVEDIR : 0) != 0) return std::unexpected(IoError::last());
  return {};
}

IoStatus remove_tree_plain(std::string_view path) {
  return remove_tree(path, true, [](int dir, const char* name, const struct stat*, bool is_dir) {
    return unlink_entry(dir, name, is_dir);
  });
}

}  // namespace tessary::throttle
