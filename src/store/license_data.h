// The user's licence notes of one backup: inventories/<timestamp>/license_data.json, a pretty-printed
// array of AppLicenseEntry records. The notes may hold registration keys, so the file is written with
// atomic_write and mode 0600 (a link at its place is replaced, never followed); a failed save leaves the
// old file. Main thread, no operation guard; nothing checks the backup's metadata or profile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tessary {

struct AppLicenseEntry {
  std::string app_name;
  std::string registered_name;
  std::string license_key;
  std::string notes;

  bool operator==(const AppLicenseEntry&) const = default;
};

[[nodiscard]] Json to_json(const AppLicenseEntry& entry);
[[nodiscard]] Json to_json(const std::vector<AppLicenseEntry>& entries);

// One JSON array of records and nothing else: app_name required, the other texts default to "",
// unknown keys ignored, a repeated key or a value that is not text refused. The error is the reader's
// description with line and column.
[[nodiscard]] Result<std::vector<AppLicenseEntry>> parse_license_list(std::string_view text);

// The notes of a backup; an empty list when the file (or its folder) is not there.
[[nodiscard]] Result<std::vector<AppLicenseEntry>> load_license_data(std::string_view target_path,
                                                                     std::string_view timestamp,
                                                                     std::string_view profile_id);

// Replaces the notes of a backup whose inventory folder exists.
[[nodiscard]] Status save_license_data(std::string_view target_path, std::string_view timestamp,
                                       const std::vector<AppLicenseEntry>& data, std::string_view profile_id);

}  // namespace tessary
