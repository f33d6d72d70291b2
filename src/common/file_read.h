// Reading a whole (small) file into memory, with the I/O error kept so callers can tell "not found"
// from every other failure.
#pragma once

#include <string>

#include "common/error.h"

namespace tessary::files {

// The file's bytes; a path holding a NUL byte is an InvalidInput error.
[[nodiscard]] IoResult<std::string> read_all(const std::string& path);

// Like read_all, but only a regular file that is not a symbolic link is read (else an InvalidInput
// error); a FIFO swapped in is never waited on.
[[nodiscard]] IoResult<std::string> read_regular_nofollow(const std::string& path);

}  // namespace tessary::files
