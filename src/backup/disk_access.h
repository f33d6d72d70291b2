// What the application may read: the Full Disk Access probe (the privacy database, one other user's
// folder, the protected places in home) and the readability of one chosen path. Linux has no privacy
// gate: its list names no privacy database, so the verdict is granted and only the other probes run.
// Reads only; neither ever fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace tessary {

struct FullDiskAccessStatus {
  bool has_full_disk_access = false;
  std::vector<std::string> tested_paths;
  std::vector<std::string> inaccessible_paths;
};

struct PermissionCheckResult {
  std::string path;
  bool readable = false;
  std::optional<std::string> error_message;
};

[[nodiscard]] Json to_json(const FullDiskAccessStatus& status);
[[nodiscard]] Json to_json(const PermissionCheckResult& result);

// The places the probe reads.
struct ProtectedPaths {
  std::optional<std::string> privacy_database;  // none: the platform has no such gate
  std::string privacy_folder;
  std::string users_folder;
  std::vector<std::string> home_probes;  // relative to home
};

[[nodiscard]] const ProtectedPaths& platform_protected_paths();

[[nodiscard]] FullDiskAccessStatus check_full_disk_access();
[[nodiscard]] FullDiskAccessStatus check_full_disk_access(const ProtectedPaths& paths,
                                                          const std::optional<std::string>& home);

// path is a home-relative text.
[[nodiscard]] PermissionCheckResult check_read_permission(const std::string& path);

}  // namespace tessary
