// The mounted volumes a backup may go to: the mount table as Mount records, the volumes offered as
// targets, the volume that already holds backups, and free space in GiB. The platform's volume roots
// stand for the Mac's "/Volumes": "/Volumes" when a mount lies below it, else "/media/<user>", "/media",
// "/run/media/<user>" and "/mnt". Reads only; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "services/target_mount.h"

namespace tessary {

namespace target_mount {

// Every mounted file system in the system's order; records that do not convert are left out.
[[nodiscard]] Result<std::vector<Mount>> mounted();

// The folders under which removable volumes are mounted.
[[nodiscard]] std::vector<std::string> volume_roots();

// The volume root that path lies in (component-wise, the root itself included), or none.
[[nodiscard]] std::optional<std::string> volume_root_of(std::string_view path);

}  // namespace target_mount

struct Volume {
  std::string name;
  std::string path;
  bool available = false;
  bool writable = false;
  bool is_internal = false;
  bool is_network = false;
  std::string mount_source;
  double free_space_gb = 0.0;
};

struct DetectedBackupVolume {
  std::string volume_path;
  std::string volume_name;
  std::uint64_t backup_count = 0;
  std::optional<std::string> latest_timestamp;
};

[[nodiscard]] Json to_json(const Volume& volume);
[[nodiscard]] Json to_json(const DetectedBackupVolume& volume);

[[nodiscard]] Result<std::vector<Volume>> get_external_volumes();

// From the running executable's volume first, then the offered volumes; none when no volume qualifies.
[[nodiscard]] Result<std::optional<DetectedBackupVolume>> detect_backup_volume();

// detect_backup_volume with the executable's path given (none: unknown).
[[nodiscard]] Result<std::optional<DetectedBackupVolume>> detect_backup_volume(
    const std::optional<std::string>& executable);

// Free space for unprivileged users in GiB; 0.0 when it cannot be read.
[[nodiscard]] double get_free_space_gb(std::string_view path);

}  // namespace tessary
