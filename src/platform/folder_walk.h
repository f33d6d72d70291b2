// Pieces for walking a folder tree with one open folder at a time, so that depth costs neither stack
// nor descriptors: the names of an open folder, and the way back up to a folder seen on the way down.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "platform/fd.h"

namespace tessary::platform {

// The names in the open folder fd without "." and "..", read through a descriptor of its own (fd stays
// open). A failed read gives the error; with partial, the names read so far instead.
[[nodiscard]] IoResult<std::vector<std::string>> folder_names_of(int fd, bool partial = false);

// The folder above the open folder fd, opened without following a link and checked to be the folder
// whose status expected holds; a tree moved meanwhile gives an error.
[[nodiscard]] IoResult<UniqueFd> open_parent_checked(int fd, const struct stat& expected);

}  // namespace tessary::platform
