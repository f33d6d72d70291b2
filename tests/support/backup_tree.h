// Backups on a test target: a profile root's data/<timestamp>/ with archive files and a metadata.json
// that names them, and the matching inventories/<timestamp>/ folder.
#pragma once

#include <string>

#include "store/metadata.h"

namespace tessary::testing {

// A valid record of one backup with `archives` items ("a0.aarset", ...), each archive_size 100 + i.
[[nodiscard]] BackupMetadata backup_record(const std::string& timestamp, const std::string& profile_id,
                                           int archives = 1);

// Writes the record's archives (a few bytes each) and its metadata.json (pretty) below root;
// returns the data folder.
std::string write_backup(const std::string& root, const BackupMetadata& metadata);

// write_backup of backup_record.
std::string make_backup(const std::string& root, const std::string& timestamp,
                        const std::string& profile_id = "standard", int archives = 1);

// An entry is at path (a link itself counts; it is not followed).
[[nodiscard]] bool entry_exists(const std::string& path);

}  // namespace tessary::testing
