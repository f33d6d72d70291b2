// Removal of trees that flags, ACLs or modes protect. The repair walk works relative to open folders and
// never follows a link. Any thread.
#pragma once

#include <string>

#include "common/error.h"

namespace tessary::backup {

// Removes path and everything below it; when that fails, clears flags, ACLs and modes (clear_protection)
// and removes again. A tree that is already gone is no error.
[[nodiscard]] Status remove_protected_tree(const std::string& path);

// The repair walk: for path and everything below it, parents first, links never followed: clear the BSD
// flags and the extended ACL (failures ignored) and, except on links, set the mode to 0700 (a failure ends
// the walk with "{entry}: {io error}", unless stop_on_mode_error is false: then every error is ignored).
// Entries that cannot be opened are skipped.
[[nodiscard]] Status clear_protection(const std::string& path, bool stop_on_mode_error = true);

}  // namespace tessary::backup
