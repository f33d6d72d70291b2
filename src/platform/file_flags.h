// BSD file flags over the Linux inode flags: UF_NODUMP, UF_IMMUTABLE and UF_APPEND map to FS_NODUMP_FL,
// FS_IMMUTABLE_FL and FS_APPEND_FL. Reads never follow a final link and give only those bits (0 on links and
// on file systems without flags); setting a bit Linux cannot hold fails with "Operation not supported".
// Stateless; any thread. A failed set leaves the entry's flags as they were.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "common/error.h"

namespace tessary::platform {

inline constexpr std::uint32_t kUfNodump = 0x1;
inline constexpr std::uint32_t kUfImmutable = 0x2;
inline constexpr std::uint32_t kUfAppend = 0x4;

// The BSD flags this platform can hold.
inline constexpr std::uint32_t kSupportedFlags = kUfNodump | kUfImmutable | kUfAppend;

// The flags of the entry at path itself (a final link is not followed).
[[nodiscard]] IoResult<std::uint32_t> read_flags(const std::string& path);

// The flags of the entry name inside the open folder dirfd (name "" means dirfd itself).
[[nodiscard]] IoResult<std::uint32_t> read_flags_at(int dirfd, const std::string& name);

// The status of the entry name inside the open folder dirfd (not following a link) and its flags, read
// together.
struct StatusAndFlags {
  struct stat st {};
  std::uint32_t flags = 0;
};
[[nodiscard]] IoResult<StatusAndFlags> status_and_flags_at(int dirfd, const char* name);

// Whether two status reads show one file in one state: device, inode, size, type and mode, and the
// modification and change times (any write moves the change time).
[[nodiscard]] bool same_state(const struct stat& a, const struct stat& b);

// Sets the flags of the entry at path itself to exactly flags.
[[nodiscard]] IoStatus write_flags(const std::string& path, std::uint32_t flags);

// Sets the flags of the entry open as fd (any open mode, O_PATH included).
[[nodiscard]] IoStatus write_flags_fd(int fd, std::uint32_t flags);

}  // namespace tessary::platform
