// Extended attributes: only the Linux "user." namespace, under names without that prefix (Linux "user.x" is
// the attribute "x"). Never follows a final link; links carry no attributes on Linux. The system., security.
// and trusted. namespaces are not the data's own and are left alone. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace tessary::platform {

// The attribute names of the entry, in the order the file system lists them.
[[nodiscard]] IoResult<std::vector<std::string>> list_xattrs(const std::string& path);

// The value of one attribute; none when the entry has no such attribute.
[[nodiscard]] IoResult<std::optional<std::string>> get_xattr(const std::string& path,
                                                             const std::string& name);

[[nodiscard]] IoStatus set_xattr(const std::string& path, const std::string& name, const std::string& value);

// Removing an attribute that is not there is no error.
[[nodiscard]] IoStatus remove_xattr(const std::string& path, const std::string& name);

// The same on an entry open for reading or writing (not O_PATH), so no name is looked up again.
[[nodiscard]] IoResult<std::vector<std::string>> list_xattrs_fd(int fd);
[[nodiscard]] IoResult<std::optional<std::string>> get_xattr_fd(int fd, const std::string& name);
[[nodiscard]] IoStatus set_xattr_fd(int fd, const std::string& name, const std::string& value);

}  // namespace tessary::platform
