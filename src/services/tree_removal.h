// Removal of a tree relative to open folders: contents first, no link followed, only the folder being
// read open, the way back up checked. Any thread.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string_view>

#include "common/error.h"

namespace tessary::throttle {

// Removes one entry: (open folder, name, status or null, is_dir).
using RemoveEntry = std::function<IoStatus(int dir, const char* name, const struct stat* st, bool is_dir)>;

// Walks the tree of the entry name in the folder dir and hands every entry to remove. With strict, the
// first failure ends the walk and is returned (entries that vanished meanwhile below the top are no
// failure); otherwise entries that cannot be read are skipped.
[[nodiscard]] IoStatus walk_remove(int dir, const char* name, bool strict, const RemoveEntry& remove);

// walk_remove from path's folder. A path without a last name ("/", "..") is refused.
[[nodiscard]] IoStatus remove_tree(std::string_view path, bool strict, const RemoveEntry& remove);

// unlinkat of one entry.
[[nodiscard]] IoStatus unlink_entry(int dir, const char* name, bool is_dir);

// The ordinary removal of path's tree: the first failure ends it.
[[nodiscard]] IoStatus remove_tree_plain(std::string_view path);

}  // namespace tessary::throttle
