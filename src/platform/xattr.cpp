#include "platform/xattr.h"

#include <sys/xattr.h>

#include <string_view>

namespace tessary::platform {

namespace {

constexpr std::string_view kUser = "user.";

std::string system_name(const std::string& name) { return std::string(kUser) + name; }

bool no_attribute(int err) { return err == ENODATA; }

// Links and file systems without user attributes answer "not supported": that means "none" for reads.
bool unsupported(int err) { return err == ENOTSUP; }

}  // namespace

IoResult<std::vector<std::string>> list_xattrs(const std::string& path) {
  std::string buf;
  for (;;) {
    ssize_t n = ::llistxattr(path.c_str(), nullptr, 0);
    if (n < 0) {
      if (unsupported(errno)) return std::vector<std::string>{};
      return std::unexpected(IoError::last());
    }
    buf.resize(static_cast<size_t>(n));
    if (n == 0) break;
    n = ::llistxattr(path.c_str(), buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    if (errno != ERANGE) return std::unexpected(IoError::last());
  }
  std::vector<std::string> names;
  for (size_t pos = 0; pos < buf.size();) {
    size_t end = buf.find('\0', pos);
    if (end == std::string::npos) end = buf.size();
    std::string_view full(buf.data() + pos, end - pos);
    if (full.size() > kUser.size() && full.starts_with(kUser)) names.emplace_back(full.substr(kUser.size()));
    pos = end + 1;
  }
  return names;
}

IoResult<std::optional<std::string>> get_xattr(const std::string& path, const std::string& name) {
  const std::string full = system_name(name);
  std::string value;
  for (;;) {
    ssize_t n = ::lgetxattr(path.c_str(), full.c_str(), nullptr, 0);
    if (n < 0) {
      if (no_attribute(errno) || unsupported(errno)) return std::optional<std::string>{};
      return std::unexpected(IoError::last());
    }
    value.resize(static_cast<size_t>(n));
    if (n == 0) return std::optional<std::string>{std::move(value)};
    n = ::lgetxattr(path.c_str(), full.c_str(), value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<size_t>(n));
      return std::optional<std::string>{std::move(value)};
    }
    if (no_attribute(errno)) return std::optional<std::string>{};
    if (errno != ERANGE) return std::unexpected(IoError::last());
  }
}

IoStatus set_xattr(const std::string& path, const std::string& name, const std::string& value) {
  if (::lsetxattr(path.c_str(), system_name(name).c_str(), value.data(), value.size(), 0) != 0)
    return std::unexpected(IoError::last());
  return {};
}

IoStatus remove_xattr(const std::string& path, const std::string& name) {
  if (::lremovexattr(path.c_str(), system_name(name).c_str()) != 0 && !no_attribute(errno))
    return std::unexpected(IoError::last());
  return {};
}

}  // namespace tessary::platform
