// The resume journal of an unfinished backup: data/<timestamp>/.resume-state.jsonl, one compact
// BackupItem per finished archive, at most one line per path, in the order they were last appended.
// Each append rewrites the whole file with atomic_write, so a reader sees the old or the new journal
// and a failed append leaves the old one. The backup worker (under the operation guard) writes it;
// list_resumable_backups reads on the main thread without the guard; discard_resumable_backup holds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "store/metadata.h"

namespace tessary {

inline constexpr std::string_view kResumeJournalName = ".resume-state.jsonl";

// One interrupted backup as the web UI offers it for resuming.
struct ResumableBackup {
  std::string timestamp;    // the data folder's name ("" when it is not UTF-8)
  std::string target_path;  // the command's targetPath, unchanged
  uint64_t completed_items = 0;
  uint64_t completed_size_bytes = 0;
  std::vector<std::string> completed_paths;

  bool operator==(const ResumableBackup&) const = default;
};

[[nodiscard]] Json to_json(const ResumableBackup& backup);

// The entries of a journal's text, in file order: LF or CRLF line ends, blank lines and lines that
// are not one BackupItem skipped, duplicates kept.
[[nodiscard]] std::vector<BackupItem> parse_resume_entries(std::string_view text);

// The journal of one data folder; empty when it is missing, unreadable or not UTF-8.
[[nodiscard]] std::vector<BackupItem> load_resume_entries(const std::string& data_dir);

// Replaces the entry of item's path (or adds one) as the last line; damaged lines are dropped.
[[nodiscard]] Status append_resume_entry(const std::string& data_dir, const BackupItem& item);

// Removes the journal; every failure is ignored.
void clear_resume_state(const std::string& data_dir);

// The data folders of the profile without a finished metadata.json that hold a journal, newest first.
[[nodiscard]] Result<std::vector<ResumableBackup>> list_resumable_backups(std::string_view target_path,
                                                                          std::string_view profile_id);

// Removes an interrupted backup (data and inventories folder) under the operation guard. A data folder
// is removed only when its metadata.json is known to be absent.
[[nodiscard]] Status discard_resumable_backup(std::string_view target_path, std::string_view timestamp,
                                              std::string_view profile_id);

}  // namespace tessary
