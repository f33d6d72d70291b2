// Extraction of an archive stream into a folder. Every path is checked first (relative, valid UTF-8, no
// empty, "." or ".." component, no NUL, not seen before); every entry is created relative to an open folder
// that this run made itself, never through a link. Files get their data (zero runs left as holes), xattrs,
// ACL, mode and modification time, and their data must match their SH2; hard-link clusters are linked to
// their first member. Folders get ACL, mode and times after all their contents, and BSD flags come last.
// Any refused change is an error. A failure leaves what was extracted so far. Single-threaded.
#pragma once

#include <string>

#include "byte_io.h"
#include "common/error.h"

namespace tessary::aatool {

[[nodiscard]] Status extract_archive(Source& in, const std::string& dest);

}  // namespace tessary::aatool
