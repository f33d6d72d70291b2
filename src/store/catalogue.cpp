/*
 * Lists, opens, deletes and thins out the backups kept on a target disk. Folders are reached
 * through DiskFolder, which opens one name at a time below an already open folder, and a backup
 * counts as finished only when its metadata loads and passes the check against the profile.
 * Listing tolerates damaged entries and shows them as invalid, while opening a single backup fails
 * on them. Retention picks names from the finished backups and passes each to delete_backup, which
 * takes the operation guard, removes the folders and then repairs latest.json.
 */
#include "store/catalogue.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "common/file_read.h"
#include "common/path.h"
#include "common/saturating.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "services/durable.h"
#include "services/operation_guard.h"
#include "services/path_checks.h"
#include "store/backup_config.h"
#include "store/disk_folder.h"
#include "store/layout.h"
#include "store/profiles.h"
#include "store/verification_state.h"

namespace tessary {

namespace {

// Owns the open descriptor of the profile's root through folder, so it can be moved but the folder
// stays open as long as the entry lives.
struct ProfileRoot {
  DiskFolder folder;
  std::string id;
  std::string name;
};

// An entry that is there and a folder but cannot be opened (not a link, not missing, not a file).
bool unreadable_folder(const IoError& e) {
  return e.err != 0 && e.err != ENOENT && e.err != ELOOP && e.err != ENOTDIR;
}

// The backup folders below data (links left out), UTF-8 names only; a listing failure gives none.
std::vector<std::string> backup_folder_names(const DiskFolder& data) {
  auto names = data.folder_names();
  if (!names) return {};
  std::erase_if(*names, [](const std::string& n) { return !text::is_valid_utf8(n); });
  return std::move(*names);
}

// The backups below data whose metadata loads and belongs to profile_id, newest first.
std::vector<std::string> finished_backups(const DiskFolder& data, std::string_view profile_id) {
  std::vector<std::string> names = backup_folder_names(data);
  // A folder that cannot be opened, has no loadable metadata or fails the profile check is dropped
  // silently; retention therefore never counts or deletes it.
  std::erase_if(names, [&](const std::string& name) {
    auto backup = data.open(name);
    if (!backup) return true;
    auto metadata = load_backup_metadata(*backup);
    return !metadata || !validate_backup_profile(*metadata, profile_id);
  });
  // Sorted by name as text, descending. That is newest first only because the folder names are
  // timestamps whose text order follows time; front() is used as the newest backup elsewhere.
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

// Every failure gives nullopt, so one damaged profile folder is left out of the listing and does
// not make the whole listing fail.
std::optional<ProfileRoot> qualifying_profile(const DiskFolder& profiles, const std::string& name) {
  if (!text::is_valid_utf8(name) || !is_valid_profile_id(name)) return std::nullopt;
  auto folder = profiles.open(name);
  if (!folder) return std::nullopt;
  auto bytes =
      files::read_record(folder->fd(), "profile.json", kSmallRecordMaxBytes, folder->path_of("profile.json"));
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  auto manifest = parse_profile_manifest(*bytes);
  // The manifest must carry the id its folder is named after. A profile folder copied to another
  // name, with its manifest unchanged, therefore does not qualify.
  if (!manifest || manifest->schema_version != 1 || manifest->profile_id != name ||
      !validate_profile_name(manifest->profile_name))
    return std::nullopt;
  return ProfileRoot{std::move(*folder), name, manifest->profile_name};
}

// backup is null for a folder that cannot be opened: it is listed, as invalid.
BackupListItem list_item(const ProfileRoot& root, const DiskFolder* backup, const std::string& name) {
  BackupListItem item;
  item.timestamp = name;
  item.profile_id = root.id;
  item.profile_name = root.name;
  // The fields not yet set keep their defaults from here on: an early return yields an item with
  // metadata_valid false, both sizes 0 and hash_verified false.
  if (!backup) return item;
  auto metadata = load_backup_metadata(*backup);
  if (!metadata || !validate_backup_profile(*metadata, root.id)) return item;
  item.metadata_valid = true;
  item.incremental_stats_available = metadata->incremental_stats_version != 0;
  item.new_archive_size_bytes = metadata->new_archive_size_bytes;
  item.reused_archive_size_bytes = metadata->reused_archive_size_bytes;
  // Reached only with metadata that loaded and matches the profile, since the receipt is checked
  // against that record.
  item.hash_verified = verification_state::receipt_holds(*backup, *metadata);
  return item;
}

// After the backup latest.json named is gone: point it at the newest finished backup of the profile.
Status repoint_latest(const DiskFolder& root, std::string_view deleted, std::string_view profile_id) {
  auto bytes =
      files::read_record(root.fd(), "latest.json", kSmallRecordMaxBytes, root.path_of("latest.json"));
  // A latest.json that cannot be read or parsed is left alone and counts as success, as nothing
  // shows that it named the deleted backup.
  if (!bytes || !text::is_valid_utf8(*bytes)) return {};
  auto named = parse_latest_name(*bytes);
  if (!named || *named != deleted) return {};

  // The data folder is scanned after the removal, so the deleted backup can no longer be among the
  // remaining ones.
  auto data = root.open("data");
  const std::vector<std::string> remaining =
      data ? finished_backups(*data, profile_id) : std::vector<std::string>{};
  if (remaining.empty()) {
    // ENOENT is accepted because the wanted state, no latest.json, is already reached.
    if (::unlinkat(root.fd(), "latest.json", 0) != 0 && errno != ENOENT)
      return fail_text(restore::io_error_text(IoError::last()));
    return {};
  }
  // This is the moment the record is rewritten, not the time of the backup it names.
  const std::string created_at = timefmt::rfc3339_utc(std::chrono::system_clock::now());
  // The write goes through the descriptor path from at(); shown() puts the real path back into an
  // error text.
  return root.shown(backup::atomic_write(root.at("latest.json"),
                                         json::pretty(latest_record(created_at, remaining.front()))));
}

// The command still succeeds after these; the failure goes to the standard error stream.
void report_leftover(std::string_view what, std::string_view error) {
  std::fputs(fmt::format("delete_backup: {}: {}\n", what, error).c_str(), stderr);
}

}  // namespace

Json to_json(const BackupListItem& i) {
  Json j = Json::object();
  j["timestamp"] = i.timestamp;
  j["profile_id"] = i.profile_id;
  j["profile_name"] = i.profile_name;
  j["incremental_stats_available"] = i.incremental_stats_available;
  j["new_archive_size_bytes"] = i.new_archive_size_bytes;
  j["reused_archive_size_bytes"] = i.reused_archive_size_bytes;
  j["hash_verified"] = i.hash_verified;
  j["metadata_valid"] = i.metadata_valid;
  return j;
}

Json to_json(const BackupDetails& d) {
  Json items = Json::array();
  for (const auto& f : d.items) {
    Json j = Json::object();
    j["path"] = f.path;
    j["archive"] = f.archive;
    j["archive_size_bytes"] = f.archive_size_bytes;
    j["source_size_bytes"] = f.source_size_bytes;
    items.push_back(std::move(j));
  }
  Json j = Json::object();
  j["timestamp"] = d.timestamp;
  j["items"] = std::move(items);
  j["total_source_size_bytes"] = d.total_source_size_bytes;
  j["total_archive_size_bytes"] = d.total_archive_size_bytes;
  j["incremental_stats_available"] = d.incremental_stats_available;
  j["new_archive_size_bytes"] = d.new_archive_size_bytes;
  j["reused_archive_size_bytes"] = d.reused_archive_size_bytes;
  j["start_time"] = d.start_time;
  j["end_time"] = d.end_time;
  j["duration_seconds"] = d.duration_seconds;
  return j;
}

// A target or tessary folder that cannot be opened gives an empty list, whatever the reason. A
// profiles folder that is there but cannot be opened or listed is an error, because an incomplete
// list would otherwise look complete.
Result<std::vector<BackupListItem>> list_backups(std::string_view target_path) {
  // Nothing behind a link is listed: a link in place of tessary, profiles/<id>, data or data/<ts> holds
  // no backup this application wrote, and what is listed can be deleted.
  auto target = DiskFolder::open_path(std::string(target_path));
  if (!target) return std::vector<BackupListItem>{};
  auto standard = target->open("tessary");
  if (!standard) return std::vector<BackupListItem>{};
  std::vector<ProfileRoot> roots;
  if (auto profiles = standard->open("profiles")) {
    auto names = profiles->folder_names();
    if (!names) return fail_text(names.error().text);
    for (const auto& name : *names)
      if (auto root = qualifying_profile(*profiles, name)) roots.push_back(std::move(*root));
  } else if (unreadable_folder(profiles.error())) {
    return fail_text(
        IoError::from_errno(profiles.error().err).text);  // a folder that cannot be opened for listing
  }
  // standard is moved only now because profiles had to be opened through it first. The standard
  // root goes to the front and needs no manifest.
  roots.insert(roots.begin(), ProfileRoot{std::move(*standard), "standard", "Standard"});

  std::vector<BackupListItem> items;
  for (const auto& root : roots) {
    // A root without a usable data folder contributes nothing and does not stop the others.
    auto data = root.folder.open("data");
    if (!data) continue;
    for (const auto& name : backup_folder_names(*data)) {
      auto backup = data->open(name);
      if (backup) {
        items.push_back(list_item(root, &*backup, name));
      } else if (unreadable_folder(backup.error())) {
        items.push_back(list_item(root, nullptr, name));  // there, but not readable
      }
    }
  }
  // Descending by timestamp, then ascending by name: at the same timestamp "Laptop" comes before
  // "Standard". The stable sort keeps the order of the roots when both are equal.
  std::stable_sort(items.begin(), items.end(), [](const BackupListItem& a, const BackupListItem& b) {
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    return a.profile_name < b.profile_name;
  });
  return items;
}

Result<FinishedBackup> open_finished_backup(std::string_view target_path, std::string_view timestamp,
                                            std::string_view profile_id) {
  // One text serves an absent root, an absent data folder, an absent backup and an absent
  // metadata.json, so callers see the same answer for each.
  const std::string not_found = fmt::format("Backup not found: {}", timestamp);
  auto root = open_profile_root(target_path, profile_id);
  if (!root) return fail_text(root.error().not_found() ? not_found : root.error().text);
  auto backup = open_backup_folder(*root, "data", timestamp);
  if (!backup) return fail_text(backup.error().not_found() ? not_found : backup.error().text);
  struct stat st {};
  // Asks only whether the entry exists, without following a link, so that an unfinished backup
  // reads as not found while a damaged record gets the text of the load below.
  if (::fstatat(backup->fd(), "metadata.json", &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_text(not_found);
  BackupMetadata metadata = TRY(load_backup_metadata(*backup));
  TRY_VOID(validate_backup_profile(metadata, profile_id));
  // The folder is handed over still open, so the caller can go on reading in the very folder whose
  // metadata was checked.
  return FinishedBackup{std::move(*backup), std::move(metadata)};
}

Result<BackupDetails> list_backup_files(std::string_view target_path, std::string_view timestamp,
                                        std::string_view profile_id) {
  TRY_VOID(restore::validate_component(timestamp));
  // Only the metadata is kept; the opened folder is closed again here, as nothing below touches
  // the disk.
  const BackupMetadata m = TRY(open_finished_backup(target_path, timestamp, profile_id)).metadata;

  BackupDetails d;
  d.timestamp = m.timestamp;
  for (const auto& item : m.items) {
    d.items.push_back({item.path, item.archive, item.archive_size_bytes, item.source_size_bytes});
    // The archive total is summed here, unlike the source total, which comes from the record. A
    // sum beyond the 64-bit range stays at the maximum and does not wrap to a small number.
    d.total_archive_size_bytes = saturating_add(d.total_archive_size_bytes, item.archive_size_bytes);
  }
  d.total_source_size_bytes = m.total_source_size_bytes;
  d.incremental_stats_available = m.incremental_stats_version != 0;
  d.new_archive_size_bytes = m.new_archive_size_bytes;
  d.reused_archive_size_bytes = m.reused_archive_size_bytes;
  d.start_time = m.start_time;
  d.end_time = m.end_time;
  d.duration_seconds = m.duration_seconds;
  return d;
}

Status delete_backup(std::string_view target_path, std::string_view timestamp, std::string_view profile_id) {
  TRY_VOID(restore::validate_component(timestamp));
  TRY_VOID(validate_backup_timestamp(timestamp));
  // Held until the function returns, so it covers the checks, the removal and the rewrite of
  // latest.json. apply_retention_policy takes no guard itself and relies on this one.
  auto guard = TRY(restore::OperationGuard::acquire_with_backup_mode(false));
  const std::string not_found = fmt::format("Backup {} not found", timestamp);
  auto root = open_profile_root(target_path, profile_id);
  if (!root) return fail_text(root.error().not_found() ? not_found : root.error().text);
  auto backup = open_backup_folder(*root, "data", timestamp);
  if (!backup) return fail_text(backup.error().not_found() ? not_found : backup.error().text);
  // Only what deletion needs is read: the profile check of a metadata.json that loads. A record that
  // cannot be read within its bound (damaged, a FIFO, a device, huge) does not stop the deletion.
  if (auto metadata = load_backup_metadata(*backup)) TRY_VOID(validate_backup_profile(*metadata, profile_id));
  // latest.json is touched only once the data folder is removed; if that fails, the function
  // returns here and latest.json still names the backup.
  TRY_VOID(remove_backup(*root, timestamp, "Error deleting (data): ", "delete_backup"));
  // The backup is already gone at this point, so a failure to repoint is reported on standard
  // error and the deletion still counts as done.
  if (auto repointed = repoint_latest(*root, timestamp, profile_id); !repointed)
    report_leftover(root->path_of("latest.json"), repointed.error());
  return {};
}

Result<std::vector<std::string>> apply_retention_policy(std::string_view target_path,
                                                        std::optional<uint64_t> keep_last,
                                                        std::optional<uint32_t> max_age_days,
                                                        std::string_view profile_id) {
  auto root = open_profile_root(target_path, profile_id);
  if (!root) {
    if (root.error().not_found()) return std::vector<std::string>{};
    return fail_text(root.error().text);
  }
  auto data = root->open("data");
  if (!data) {
    if (data.error().not_found()) return std::vector<std::string>{};
    return fail_text(data.error().text);
  }
  // finished_backups turns a listing failure into an empty list, which would pass for "nothing to
  // delete"; listing once beforehand brings the error out.
  if (auto listed = data->folder_names(); !listed) return fail_text(listed.error().text);

  // Only finished backups of this profile take part: they alone are counted, ranked and deleted.
  const std::vector<std::string> names = finished_backups(*data, profile_id);
  // The newest finished backup is never deleted, so with fewer than two there is nothing to choose
  // from.
  if (names.size() < 2) return std::vector<std::string>{};

  std::vector<std::string> candidates;
  if (keep_last) {
    // Clamped to between 1 and the number of names before the cast. With five names, keep_last 3
    // selects the last two, 0 keeps one and selects four, and 9 becomes 5 and selects none.
    const size_t keep =
        static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(*keep_last, 1), names.size()));
    candidates.insert(candidates.end(), names.begin() + static_cast<std::ptrdiff_t>(keep), names.end());
  }
  if (max_age_days) {
    // Whole seconds, so that no number of days leaves the clock's range: a backup is too old when its
    // moment plus the allowed age lies strictly before now.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t now_s = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
    // Flooring drops the part of a second that has passed, so it is remembered for the case where
    // expiry falls on the current second.
    const bool now_has_fraction = std::chrono::floor<std::chrono::seconds>(since_epoch) != since_epoch;
    // The cast comes before the multiplication: even the largest 32-bit day count gives about
    // 3.7e14 seconds, which fits easily in 64 bits.
    const int64_t age_s = static_cast<int64_t>(*max_age_days) * 86'400;
    for (const auto& name : names) {
      auto moment = timefmt::parse_local_timestamp(name);
      // A name that does not parse as a time is never too old; it can still be selected by
      // keep_last.
      if (!moment) continue;
      const int64_t expires =
          std::chrono::floor<std::chrono::seconds>(moment->time_since_epoch()).count() + age_s;
      // With expiry at second 100, a clock at 100.25 makes the backup too old, while a clock at
      // exactly 100 does not.
      if (expires < now_s || (now_has_fraction && expires == now_s)) candidates.push_back(name);
    }
  }
  // The age rule may have selected the newest backup as well; this is what keeps it.
  std::erase(candidates, names.front());
  // Both rules can select the same name, and unique() removes only neighbours, so sorting must
  // come first. It also makes the deletions run from oldest to newest.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  std::vector<std::string> deleted;
  std::string failures;
  for (const auto& name : candidates) {
    if (auto removed = delete_backup(target_path, name, profile_id); removed) {
      deleted.push_back(name);
    } else {
      // A failed deletion does not stop the rest. If there was one, the result is the failure text
      // alone, and the names already deleted are not returned.
      if (!failures.empty()) failures += '\n';
      failures += fmt::format("Retention: konnte {} nicht löschen: {}", name, removed.error());
    }
  }
  if (!failures.empty()) return fail_text(std::move(failures));
  return deleted;
}

}  // namespace tessary
