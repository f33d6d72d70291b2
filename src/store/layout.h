// The profile root on a target ("<target>/tessary" for "standard", "<target>/tessary/profiles/<id>"
// for every other profile), its profile.json that binds it to one profile, and latest.json, the pointer
// to the backup completed last. Backup folders below it are named by the backup timestamp
// (timefmt::backup_timestamp). ensure_profile_manifest is the only writer here; it runs under the
// operation guard and writes with atomic_write, so a failure leaves at most the folders it made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "store/backup_config.h"

namespace tessary {

// profile.json (an id of at most 96 bytes, a name of at most 80 characters, a time) and latest.json (a
// time and a timestamp) take a few hundred bytes even with every character escaped.
inline constexpr uint64_t kSmallRecordMaxBytes = uint64_t{64} << 10;

struct ProfileManifest {
  uint32_t schema_version = 1;
  std::string profile_id;
  std::string profile_name;
  std::string created_at;  // RFC 3339, UTC as "+00:00"

  [[nodiscard]] Json to_json() const;
  bool operator==(const ProfileManifest&) const = default;
};

// All four keys required; keys of its own that the file carries are ignored.
[[nodiscard]] Result<ProfileManifest> parse_profile_manifest(std::string_view text);

// "Ungültiger Timestamp" unless timestamp has the backup-timestamp form (timefmt::is_backup_timestamp):
// what a command that deletes or writes below a backup is given must name a backup folder.
[[nodiscard]] Status validate_backup_timestamp(std::string_view timestamp);

// Forms the root path; touches nothing. "Ungültige Profilkennung" for a malformed id.
[[nodiscard]] Result<std::string> profile_root(std::string_view target, std::string_view profile_id);

// Writes <root>/profile.json when it is not there yet; otherwise checks that it names this profile. The
// root's own folders are opened (and made) without following a link, and a link in place of its data or
// inventories folder is refused, so that nothing of a backup goes through one.
[[nodiscard]] Status ensure_profile_manifest(std::string_view root, const BackupConfig& profile);

// latest.json: {"created_at": ..., "latest": <backup timestamp>}, in this key order.
[[nodiscard]] Json latest_record(std::string_view created_at, std::string_view latest);

// Writes <root>/latest.json compact with atomic_write (the form a finished backup leaves).
[[nodiscard]] Status write_latest(std::string_view root, std::string_view created_at,
                                  std::string_view latest);

// The text of the member "latest" of a latest.json (the last one when it is given twice).
[[nodiscard]] Result<std::string> parse_latest_name(std::string_view text);

// What <root>/latest.json names, read as a record of the disk (files::read_record).
[[nodiscard]] Result<std::string> read_latest_name(std::string_view root);

// The backup timestamp that <root>/latest.json names, checked to be one safe path component.
[[nodiscard]] Result<std::string> read_latest(std::string_view root);

}  // namespace tessary
