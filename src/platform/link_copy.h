// Copy of a symbolic link itself (never its target): the same target bytes, the same owner and group when
// the process may set them, and the same access and modification times with nanoseconds. Links carry no
// flags, extended attributes or ACLs on Linux, and their mode is fixed.
// Stateless; any thread. A failure after the link was made removes it again.
#pragma once

#include <string>

#include "common/error.h"

namespace tessary::platform {

// The target of the link at path, byte for byte.
[[nodiscard]] IoResult<std::string> read_link(const std::string& path);

// Makes dest a link with the target, owner and times of the link source. dest must not exist.
[[nodiscard]] IoStatus copy_link(const std::string& source, const std::string& dest);

}  // namespace tessary::platform
