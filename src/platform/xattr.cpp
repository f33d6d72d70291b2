/*
 * Translates between bare attribute names and the kernel's prefixed ones around the Linux xattr
 * calls. The path and descriptor variants share list_with and get_with, which take the bound
 * system call as a callable, ask for the size first, then fetch, and start over when the data grew
 * in between. Reads turn a missing attribute or missing support into an empty answer; writes
 * report missing support as an error.
 */
#include "platform/xattr.h"

#include <sys/xattr.h>

#include <string_view>

namespace tessary::platform {

namespace {

constexpr std::string_view kUser = "user.";

std::string system_name(const std::string& name) {
  return std::string(kUser) + name;
}

bool no_attribute(int err) {
  return err == ENODATA;
}

// Links and file systems without user attributes answer "not supported": that means "none" for reads.
bool unsupported(int err) {
  return err == ENOTSUP;
}

// list(buffer, size) is llistxattr or flistxattr bound to the entry.
template <typename List>
IoResult<std::vector<std::string>> list_with(List list) {
  std::string buf;
  for (;;) {
    ssize_t n = list(nullptr, 0);
    if (n < 0) {
      if (unsupported(errno)) return std::vector<std::string>{};
      return std::unexpected(IoError::last());
    }
    buf.resize(static_cast<size_t>(n));
    // Must stop here: a second call with size 0 would only ask for the size again.
    if (n == 0) break;
    n = list(buf.data(), buf.size());
    if (n >= 0) {
      // The list may have shrunk since the size was asked, so the unused tail is cut off.
      buf.resize(static_cast<size_t>(n));
      break;
    }
    // ERANGE means the list outgrew the buffer; the loop asks for the new size.
    if (errno != ERANGE) return std::unexpected(IoError::last());
  }
  std::vector<std::string> names;
  for (size_t pos = 0; pos < buf.size();) {
    size_t end = buf.find('\0', pos);
    if (end == std::string::npos) end = buf.size();
    std::string_view full(buf.data() + pos, end - pos);
    // The kernel ends each name with a zero byte. Of "user.a", "security.b" and "user." only "a"
    // is kept, as the last has nothing after the prefix.
    if (full.size() > kUser.size() && full.starts_with(kUser)) names.emplace_back(full.substr(kUser.size()));
    pos = end + 1;
  }
  return names;
}

// get(name, buffer, size) is lgetxattr or fgetxattr bound to the entry.
template <typename Get>
IoResult<std::optional<std::string>> get_with(Get get, const std::string& name) {
  const std::string full = system_name(name);
  std::string value;
  for (;;) {
    ssize_t n = get(full.c_str(), nullptr, 0);
    if (n < 0) {
      if (no_attribute(errno) || unsupported(errno)) return std::optional<std::string>{};
      return std::unexpected(IoError::last());
    }
    value.resize(static_cast<size_t>(n));
    // An attribute with an empty value is present, unlike the none returned above.
    if (n == 0) return std::optional<std::string>{std::move(value)};
    n = get(full.c_str(), value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<size_t>(n));
      return std::optional<std::string>{std::move(value)};
    }
    // Removed between the two calls: the same answer as if it had never been there.
    if (no_attribute(errno)) return std::optional<std::string>{};
    if (errno != ERANGE) return std::unexpected(IoError::last());
  }
}

}  // namespace

IoResult<std::vector<std::string>> list_xattrs(const std::string& path) {
  return list_with([&](char* buf, size_t size) { return ::llistxattr(path.c_str(), buf, size); });
}

IoResult<std::vector<std::string>> list_xattrs_fd(int fd) {
  return list_with([fd](char* buf, size_t size) { return ::flistxattr(fd, buf, size); });
}

IoResult<std::optional<std::string>> get_xattr(const std::string& path, const std::string& name) {
  return get_with(
      [&](const char* full, void* buf, size_t size) { return ::lgetxattr(path.c_str(), full, buf, size); },
      name);
}

IoResult<std::optional<std::string>> get_xattr_fd(int fd, const std::string& name) {
  return get_with([fd](const char* full, void* buf, size_t size) { return ::fgetxattr(fd, full, buf, size); },
                  name);
}

IoStatus set_xattr(const std::string& path, const std::string& name, const std::string& value) {
  // Flags of 0 create the attribute or replace its value, whichever applies.
  if (::lsetxattr(path.c_str(), system_name(name).c_str(), value.data(), value.size(), 0) != 0)
    return std::unexpected(IoError::last());
  return {};
}

IoStatus set_xattr_fd(int fd, const std::string& name, const std::string& value) {
  if (::fsetxattr(fd, system_name(name).c_str(), value.data(), value.size(), 0) != 0)
    return std::unexpected(IoError::last());
  return {};
}

IoStatus remove_xattr(const std::string& path, const std::string& name) {
  if (::lremovexattr(path.c_str(), system_name(name).c_str()) != 0 && !no_attribute(errno))
    return std::unexpected(IoError::last());
  return {};
}

}  // namespace tessary::platform
