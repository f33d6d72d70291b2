// BackupMetadata: the record of a finished backup (data/<timestamp>/metadata.json) and its items.
// The loader is strict (unknown or repeated keys and out-of-range numbers fail) and validates what it
// read; the two written forms, pretty for the file and compact for results and digests, always give
// the same bytes for the same record. Pure or one file read; any thread; nothing is written here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/json_stream.h"
#include "store/disk_folder.h"

namespace tessary {

struct BackupItem {
  std::string path;     // the source as selected ("~/..." or absolute), or an extra item's name
  std::string archive;  // file name inside the data folder
  std::string hash;     // SHA-256 of the archive file, lower-case hex
  uint64_t archive_size_bytes = 0;
  uint64_t source_size_bytes = 0;

  bool operator==(const BackupItem&) const = default;
};

struct BackupMetadata {
  std::string profile_id;  // "" in records from before profiles: the profile "standard"
  std::string profile_name;
  std::string timestamp;  // name of the data folder, "%Y%m%d-%H%M%S"
  std::vector<BackupItem> items;
  std::string hash_algorithm;  // "sha256"
  uint64_t total_source_size_bytes = 0;
  std::string start_time;  // local, "%d.%m.%Y %H:%M:%S"
  std::string end_time;
  uint64_t duration_seconds = 0;
  uint8_t incremental_stats_version = 0;  // 0: the two sizes below were not recorded
  uint64_t new_archive_size_bytes = 0;
  uint64_t reused_archive_size_bytes = 0;

  bool operator==(const BackupMetadata&) const = default;
};

[[nodiscard]] Json to_json(const BackupItem& item);
[[nodiscard]] Json to_json(const BackupMetadata& metadata);

// metadata.json: two-space indentation, one member per line, no final line break.
[[nodiscard]] std::string metadata_pretty(const BackupMetadata& metadata);
// No white space at all.
[[nodiscard]] std::string metadata_compact(const BackupMetadata& metadata);

// Reads one item object: its five keys required and not repeated, other keys skipped.
[[nodiscard]] Status read_backup_item(json::Reader& in, BackupItem& item);

// Parses the text of a metadata.json by the strict reading rules; the error is the parser's
// description with line and column.
[[nodiscard]] Result<BackupMetadata> parse_backup_metadata(std::string_view text);

// metadata.json holds one item per archive of a backup: the selected sources and a few extra items. An
// item takes well under 8 KiB even with the longest paths written escaped, so this bound lies thousands
// of items beyond any backup; the resume journal and the receipts (one line or identity per item) share it.
inline constexpr uint64_t kItemRecordMaxBytes = uint64_t{64} << 20;

// Reads, parses and validates one metadata.json: "Error reading metadata: {error}",
// "Error parsing metadata: {error}" or the validation's text. The file is read as a record of the disk
// (files::read_record): a link, FIFO, device or a file above kItemRecordMaxBytes is a read error.
[[nodiscard]] Result<BackupMetadata> load_backup_metadata(const std::string& path);
// metadata.json in the folder of a backup.
[[nodiscard]] Result<BackupMetadata> load_backup_metadata(const DiskFolder& backup);

// The content checks, in their fixed order; the first failure decides.
[[nodiscard]] Status validate_backup_metadata(const BackupMetadata& metadata);

// The backup belongs to profile_id (an empty recorded id counts as "standard").
[[nodiscard]] Status validate_backup_profile(const BackupMetadata& metadata, std::string_view profile_id);

}  // namespace tessary
