// Listing the subfolders of one folder, as the catalogue and the resume journal need it: a symbolic link
// to a folder counts as a folder, entries whose status cannot be read are skipped. Reads only.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace tessary::files {

// The names of the folders directly in dir, in listing order, raw bytes (callers decide about names that
// are not UTF-8). Fails only when dir cannot be opened or read.
[[nodiscard]] IoResult<std::vector<std::string>> folder_names(const std::string& dir);

}  // namespace tessary::files
