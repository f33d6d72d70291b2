// The mounted volume behind a backup target: what it is (Mount), whether it may be offered as a target
// (selectable_target), and a guard that checks before each item that the target is still the same mounted
// volume (Guard). Besides mount point, source, type and device, the guard compares the file system's id
// (statfs f_fsid): on Linux a swapped USB disk or a re-attached loop image gets the same device node and
// number, but not the same file-system id. Any thread; nothing is written.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "platform/mounts.h"

namespace tessary::target_mount {

struct Mount {
  std::string mount_point;
  std::string source;
  std::string fs_type;
  std::uint64_t dev = 0;   // of the mount point, links followed
  std::uint64_t fsid = 0;  // statfs f_fsid of the mount point
  bool network = false;
  bool read_only = false;
  bool dont_browse = false;
};

// The mount that holds path (links followed); errors are "{path}: {io error}".
[[nodiscard]] Result<Mount> at(const std::string& path);

[[nodiscard]] Result<Mount> mount_from_stat(const platform::MountEntry& entry);

[[nodiscard]] bool selectable_target(const Mount& mount);

class Guard {
 public:
  [[nodiscard]] static Result<Guard> create(std::string target);

  // A guard for target from a Mount already read for it (no second look at the mount table).
  [[nodiscard]] static Guard from_mount(std::string target, Mount mount);

  // Ok while target still lies on the same mounted volume; else, also when target can no longer be
  // examined, "Backup-Ziel wurde getrennt oder ersetzt: {target}".
  [[nodiscard]] Status check() const;

  // "{mount point} ({fs type}, {source})".
  [[nodiscard]] std::string description() const;

  [[nodiscard]] const std::string& target() const { return target_; }
  [[nodiscard]] const Mount& mount() const { return mount_; }

 private:
  Guard(std::string target, Mount mount) : target_(std::move(target)), mount_(std::move(mount)) {}
  std::string target_;
  Mount mount_;
};

// The target write probe's last step: a full flush of an open file or folder, then closing it (also on
// failure).
[[nodiscard]] IoStatus sync_and_close(int fd);

}  // namespace tessary::target_mount
