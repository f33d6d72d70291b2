/*
 * Builds small backups for tests: a record is made in memory, then laid out on disk as archives,
 * metadata.json and an inventory folder of the same timestamp. The archive files hold short texts
 * that match neither the recorded sizes nor the digests, so a check of their content against the
 * record would fail.
 */
#include "support/backup_tree.h"

#include <sys/stat.h>

#include "support/temp_dir.h"

namespace tessary::testing {

BackupMetadata backup_record(const std::string& timestamp, const std::string& profile_id, int archives) {
  BackupMetadata m;
  m.profile_id = profile_id;
  m.profile_name = profile_id == "standard" ? "Standard" : "Profil " + profile_id;
  m.timestamp = timestamp;
  m.hash_algorithm = "sha256";
  for (int i = 0; i < archives; ++i) {
    const std::string n = std::to_string(i);
    // Two archives give sizes 100 and 101 and a source total of 2,000 bytes.
    m.items.push_back(
        {"~/dir" + n, "a" + n + ".aarset", std::string(64, 'a'), 100u + static_cast<unsigned>(i), 1000});
    m.total_source_size_bytes += 1000;
  }
  m.start_time = "01.03.2025 14:05:09";
  m.end_time = "01.03.2025 14:06:10";
  // Matches the 61 seconds between the two times above; a test that alters one makes them
  // disagree.
  m.duration_seconds = 61;
  m.incremental_stats_version = 1;
  m.new_archive_size_bytes = 70;
  m.reused_archive_size_bytes = 30;
  return m;
}

std::string write_backup(const std::string& root, const BackupMetadata& metadata) {
  const std::string data = root + "/data/" + metadata.timestamp;
  for (const auto& item : metadata.items) write_file(data + "/" + item.archive, "archive " + item.archive);
  write_file(data + "/metadata.json", metadata_pretty(metadata));
  write_file(root + "/inventories/" + metadata.timestamp + "/manual_apps.txt", "");
  return data;
}

std::string make_backup(const std::string& root, const std::string& timestamp, const std::string& profile_id,
                        int archives) {
  return write_backup(root, backup_record(timestamp, profile_id, archives));
}

bool entry_exists(const std::string& path) {
  // Any lstat error counts as absent, including a folder that may not be searched.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace tessary::testing
