// Questions to the file system that the store asks of backup folders: whether a path's status can be
// read (following links) and which subfolders a folder holds (a symbolic link to a folder counts, entries
// whose status cannot be read are skipped); and the raw names of an open folder and the target of a link.
// Reads only; any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tessary::files {

// stat(path) succeeds; false for a path holding a NUL byte.
[[nodiscard]] bool can_stat(const std::string& path);

// stat(path) succeeds and names a folder; false for a path holding a NUL byte.
[[nodiscard]] bool is_directory(const std::string& path);

// The names of the folders directly in dir, in listing order, raw bytes (callers decide about names that
// are not UTF-8). Fails only when dir cannot be opened or read.
[[nodiscard]] IoResult<std::vector<std::string>> folder_names(const std::string& dir);

// The names in an open folder (without "." and ".."), in the order the file system lists them, read from
// the start through a copy of dirfd.
[[nodiscard]] IoResult<std::vector<std::string>> entry_names(int dirfd);

// The same names with the type the listing gives for each (DT_DIR, DT_REG, ...; DT_UNKNOWN where the file
// system gives none).
[[nodiscard]] IoResult<std::vector<std::pair<std::string, unsigned char>>> entries_with_types(int dirfd);

// The target bytes of the link name in dirfd (AT_FDCWD for a path).
[[nodiscard]] IoResult<std::string> read_link_at(int dirfd, const char* name);

}  // namespace tessary::files
