// Checks that keep names taken from commands, records and archives inside their folder: one path
// component, the existing part of a target path, and the top-level name of an archive's entries.
// Pure functions of their arguments and the file system's current state; they change nothing on disk.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessary::restore {

// Fails with "Unsafe path component: \"...\"" for "", ".", ".." and names holding '/', '\' or NUL.
[[nodiscard]] Status validate_component(std::string_view name);

// The canonical form of the longest existing leading part of path, with the missing rest appended as
// it is. Fails with "Invalid restore target" when no part exists, "Invalid target name" when a missing
// part ends in "..", or the I/O error's text when canonicalisation fails.
[[nodiscard]] Result<std::string> resolve_existing_ancestor(std::string_view path);

// Ok when there is at least one entry and every entry's first component equals expected (both in NFC);
// else "Archive root does not match selected target: {expected}".
[[nodiscard]] Status require_root(std::span<const std::string> entries, std::string_view expected);
[[nodiscard]] Status require_root(const std::set<std::string>& entries, std::string_view expected);

// The first of the one or two allowed names that require_root accepts; else
// "Unexpected archive root; expected A or B".
[[nodiscard]] Result<std::string> special_root(std::span<const std::string> entries,
                                               std::span<const std::string> allowed);
[[nodiscard]] Result<std::string> special_root(const std::set<std::string>& entries,
                                               std::span<const std::string> allowed);

// The display text of an I/O error.
[[nodiscard]] std::string io_error_text(const IoError& error);

// name in double quotes with backslash escapes for quotes, backslashes and control characters.
[[nodiscard]] std::string debug_quoted(std::string_view name);

}  // namespace tessary::restore
