// The catalogue of backups on one target: the list of every backup folder of every profile root,
// the details of one backup, deleting one backup and the retention rule. Listing reads each
// metadata.json once and one lstat per archive for the receipt check; it takes no lock and may run
// beside a long operation. delete_backup holds the operation guard for its whole run; retention takes it
// once per deletion. A deletion that fails part-way leaves what remains of the folder in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "store/disk_folder.h"
#include "store/metadata.h"

namespace tessary {

struct BackupListItem {
  std::string timestamp;
  std::string profile_id;
  std::string profile_name;
  bool incremental_stats_available = false;
  uint64_t new_archive_size_bytes = 0;
  uint64_t reused_archive_size_bytes = 0;
  bool hash_verified = false;
  bool metadata_valid = false;

  bool operator==(const BackupListItem&) const = default;
};

struct BackupFileInfo {
  std::string path;
  std::string archive;
  uint64_t archive_size_bytes = 0;
  uint64_t source_size_bytes = 0;
};

struct BackupDetails {
  std::string timestamp;
  std::vector<BackupFileInfo> items;
  uint64_t total_source_size_bytes = 0;
  uint64_t total_archive_size_bytes = 0;
  bool incremental_stats_available = false;
  uint64_t new_archive_size_bytes = 0;
  uint64_t reused_archive_size_bytes = 0;
  std::string start_time;
  std::string end_time;
  uint64_t duration_seconds = 0;
};

[[nodiscard]] Json to_json(const BackupListItem& item);
[[nodiscard]] Json to_json(const BackupDetails& details);

// Every backup folder of the standard root and of every qualifying profile root, newest first
// (equal timestamps by profile name).
[[nodiscard]] Result<std::vector<BackupListItem>> list_backups(std::string_view target_path);

// A finished backup of a profile: its data folder, opened without following a link, and its metadata.
struct FinishedBackup {
  DiskFolder folder;
  BackupMetadata metadata;
};

// "Backup not found: {timestamp}" when the backup has no metadata.json; otherwise the texts of a link on
// the way, of loading the metadata and of the profile check.
[[nodiscard]] Result<FinishedBackup> open_finished_backup(std::string_view target_path,
                                                          std::string_view timestamp,
                                                          std::string_view profile_id);

[[nodiscard]] Result<BackupDetails> list_backup_files(std::string_view target_path,
                                                      std::string_view timestamp,
                                                      std::string_view profile_id);

// Removes data/<timestamp> and inventories/<timestamp>; latest.json, when it named this backup, then
// names the newest finished backup of the profile, or is removed when none is left.
[[nodiscard]] Status delete_backup(std::string_view target_path, std::string_view timestamp,
                                   std::string_view profile_id);

// Deletes the finished backups of the profile beyond the newest keep_last (0 counts as 1) and those
// older than max_age_days, never the newest finished one; unfinished and foreign folders are not
// touched. Returns the deleted timestamps oldest first, or, when any deletion failed, one text with a
// line per failure.
[[nodiscard]] Result<std::vector<std::string>> apply_retention_policy(std::string_view target_path,
                                                                      std::optional<uint64_t> keep_last,
                                                                      std::optional<uint32_t> max_age_days,
                                                                      std::string_view profile_id);

}  // namespace tessary
