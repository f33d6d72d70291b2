// TEMPORARY stand-in until the durable writes land on main; never lands.
#pragma once
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <string>
#include <string_view>
#include "common/error.h"
namespace tessary::backup {
// Writes a sibling file and renames it over path only once every byte was accepted, so a failed
// write leaves the old file in place. A leftover ".tmp" is truncated by the next call.
inline Status atomic_write(const std::string& path, std::string_view bytes) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail_text(path + ": " + IoError::last().text);
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(bytes.size())) return fail_text(path + ": write");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail_text(path + ": " + IoError::last().text);
  return {};
}
}  // namespace tessary::backup
