// POSIX ACLs (through libacl) in one canonical text: the entries of an extended access ACL, then those of a
// folder's default ACL prefixed "default:", one entry a line, numeric ids, each line ending in "\n". An entry
// with no extended ACL has the empty text. The binding rule: applying the text read from one entry to a fresh
// file, folder or link and reading it back gives the same text. Links carry no ACL on Linux. Never follows a
// final link. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace tessary::platform {

// The canonical ACL text of the entry at path (empty: none).
[[nodiscard]] IoResult<std::string> read_acl_text(const std::string& path);

// The same for an open entry (any open mode, O_PATH included).
[[nodiscard]] IoResult<std::string> read_acl_text_fd(int fd);

// The same for an entry opened for reading (not O_PATH) whose file type the caller already knows.
[[nodiscard]] IoResult<std::string> read_acl_text_open(int fd, mode_t type);

// True when the entry opened for reading (not O_PATH) certainly carries no ACL; one attribute query,
// without libacl.
[[nodiscard]] bool acl_surely_absent(int fd, mode_t type);

// Gives the entry at path exactly the ACL of text: the empty text removes any extended ACL. A text that is
// not a valid ACL fails with "Invalid argument"; a non-empty text on a link, and a default ACL on a
// non-folder, fail with "Operation not supported".
[[nodiscard]] IoStatus apply_acl_text(const std::string& path, const std::string& text);

[[nodiscard]] IoStatus apply_acl_text_fd(int fd, const std::string& text);

// True when text is a canonical ACL text that apply_acl_text accepts (on a folder).
[[nodiscard]] bool is_valid_acl_text(const std::string& text);

// Removes the extended access ACL and the default ACL of an open entry; "no ACL" is no error.
[[nodiscard]] IoStatus clear_acl_fd(int fd);

}  // namespace tessary::platform
