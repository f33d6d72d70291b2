// Mounts and volumes: the mount table from /proc/self/mountinfo (escapes decoded, over-mounts kept in
// order), the mount that holds a path found by its statx mount id (never by st_dev, which btrfs subvolumes
// change), the network / pseudo classification of file-system types, and free space from statvfs.
// Tests replace the mount table and the free-space query through the scoped overrides below; they are
// process-wide and meant for tests only. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessary::platform {

struct MountEntry {
  std::uint64_t id = 0;
  std::uint64_t parent_id = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;  // the folder of the file system mounted here
  std::string mount_point;
  std::string mount_options;  // per mount ("rw,relatime")
  std::string fs_type;
  std::string source;
  std::string super_options;  // per file system

  // Either the mount or its file system is read-only.
  [[nodiscard]] bool read_only() const;
};

// The entries of a mountinfo text in its order; lines that do not parse are skipped.
[[nodiscard]] std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The current mount table (or the test override).
[[nodiscard]] IoResult<std::vector<MountEntry>> mount_table();

// The statx mount id of path (links followed).
[[nodiscard]] IoResult<std::uint64_t> mount_id_of(const std::string& path);

// The mount that holds path (links followed). A mount id missing from the table gives "not found".
[[nodiscard]] IoResult<MountEntry> mount_of(const std::string& path);

// Network shares and FUSE file systems (remote, or not known to be local); never a pseudo file system.
[[nodiscard]] bool is_network_fs(std::string_view fs_type);

// Pseudo file systems that are never a place for user data (proc, sysfs, tmpfs, fusectl, the desktop's
// FUSE services, ...).
[[nodiscard]] bool is_pseudo_fs(std::string_view fs_type);

struct SpaceInfo {
  std::uint64_t available_blocks = 0;  // for unprivileged users
  std::uint64_t fragment_size = 0;
};

// statvfs of path (or the test override).
[[nodiscard]] IoResult<SpaceInfo> space_info(const std::string& path);

// Replaces the mount table by a mountinfo text while it lives, then puts the previous override back.
class ScopedMountTable {
 public:
  explicit ScopedMountTable(std::string mountinfo_text);
  ~ScopedMountTable();
  ScopedMountTable(const ScopedMountTable&) = delete;
  ScopedMountTable& operator=(const ScopedMountTable&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Replaces the free-space query while it lives, then puts the previous override back.
class ScopedSpaceInfo {
 public:
  using Query = std::function<IoResult<SpaceInfo>(const std::string& path)>;
  explicit ScopedSpaceInfo(Query query);
  ~ScopedSpaceInfo();
  ScopedSpaceInfo(const ScopedSpaceInfo&) = delete;
  ScopedSpaceInfo& operator=(const ScopedSpaceInfo&) = delete;

 private:
  std::optional<Query> previous_;
};

}  // namespace tessary::platform
