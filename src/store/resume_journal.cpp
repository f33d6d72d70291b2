/*
 * Keeps the journal that lets an interrupted backup go on, and lists or discards such backups. An
 * append loads what is there, replaces one entry and writes the whole text back, so the parser
 * decides which old lines survive. Listing goes through the profile's data folder and treats a
 * folder as resumable when its metadata does not load, a journal is there and no running backup
 * holds it. Discarding checks the name, takes the operation guard and removes the folders only
 * after metadata.json has proved absent.
 */
#include "store/resume_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/file_read.h"
#include "common/json_stream.h"
#include "common/path.h"
#include "common/saturating.h"
#include "common/text.h"
#include "services/durable.h"
#include "services/operation_guard.h"
#include "services/path_checks.h"
#include "services/private_dir.h"
#include "services/protected_tree.h"
#include "store/disk_folder.h"
#include "store/layout.h"

namespace tessary {

namespace {

std::string journal_path(const std::string& data_dir) {
  return paths::join(data_dir, kResumeJournalName);
}

}  // namespace

Json to_json(const ResumableBackup& b) {
  Json j = Json::object();
  j["timestamp"] = b.timestamp;
  j["target_path"] = b.target_path;
  j["completed_items"] = b.completed_items;
  j["completed_size_bytes"] = b.completed_size_bytes;
  j["completed_paths"] = b.completed_paths;
  return j;
}

// Cuts one line off the front of text per round; a last line without LF is taken too, so "A\nB"
// gives A and B. A CR is removed only before an LF.
std::vector<BackupItem> parse_resume_entries(std::string_view text) {
  std::vector<BackupItem> entries;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text::is_blank(line)) continue;
    json::Reader in(line);
    BackupItem item;
    // finish refuses anything after the object, so two records run together on one line are
    // skipped instead of being read as the first.
    if (read_backup_item(in, item) && in.finish()) entries.push_back(std::move(item));
  }
  return entries;
}

std::vector<BackupItem> load_resume_entries(const std::string& data_dir) {
  auto bytes = files::read_record(journal_path(data_dir), kItemRecordMaxBytes);
  if (!bytes || !text::is_valid_utf8(*bytes)) return {};
  return parse_resume_entries(*bytes);
}

Status append_resume_entry(const std::string& data_dir, const BackupItem& item) {
  std::vector<BackupItem> entries = load_resume_entries(data_dir);
  // Erasing before adding keeps one line per path and moves the path to the end: a, b and then a
  // again gives b, a.
  std::erase_if(entries, [&](const BackupItem& e) { return e.path == item.path; });
  entries.push_back(item);
  std::string content;
  for (const auto& e : entries) {
    content += json::compact(to_json(e));
    content += '\n';
  }
  return backup::atomic_write(journal_path(data_dir), content);
}

void clear_resume_state(const std::string& data_dir) {
  const std::string path = journal_path(data_dir);
  // c_str would end at an embedded NUL and unlink some other, shorter path, so such a path is left
  // alone.
  if (path.find('\0') == std::string::npos) (void)::unlink(path.c_str());
}

Result<std::vector<ResumableBackup>> list_resumable_backups(std::string_view target_path,
                                                            std::string_view profile_id) {
  // Called for its error alone: a target or profile it refuses is reported, while a folder that
  // then does not open gives an empty list.
  TRY_VOID(profile_root(target_path, profile_id));
  // Folders behind a link are not offered: what is offered can be discarded.
  auto root = open_profile_root(target_path, profile_id);
  if (!root) return std::vector<ResumableBackup>{};
  auto data = root->open("data");
  if (!data) return std::vector<ResumableBackup>{};
  auto names = data->folder_names();
  if (!names) return fail_text(names.error().text);

  std::vector<ResumableBackup> result;
  for (const auto& name : *names) {
    auto dir = data->open(name);
    if (!dir) continue;
    // Metadata that is there but does not load passes this test, so the folder can be listed;
    // discard_resumable_backup then refuses it with the load error.
    if (load_backup_metadata(*dir)) continue;  // finished
    struct stat st {};
    const std::string journal(kResumeJournalName);
    if (::fstatat(dir->fd(), journal.c_str(), &st, 0) != 0) continue;
    if (restore::folder_in_use(dir->fd())) continue;  // a running backup's, in this process or another
    ResumableBackup b;
    b.timestamp = text::is_valid_utf8(name) ? name : std::string();
    b.target_path = std::string(target_path);
    for (auto& e : load_resume_entries(dir->at())) {
      ++b.completed_items;
      // Sizes come from a file, so their sum must not wrap around to a small number.
      b.completed_size_bytes = saturating_add(b.completed_size_bytes, e.archive_size_bytes);
      b.completed_paths.push_back(std::move(e.path));
    }
    result.push_back(std::move(b));
  }
  // Names are compared as text, descending, so the "" of a name that is not UTF-8 comes last.
  std::stable_sort(result.begin(), result.end(), [](const ResumableBackup& a, const ResumableBackup& b) {
    return a.timestamp > b.timestamp;
  });
  return result;
}

Status discard_resumable_backup(std::string_view target_path, std::string_view timestamp,
                                std::string_view profile_id) {
  TRY_VOID(restore::validate_component(timestamp));
  // Held until the function returns, so the checks below still apply when remove_backup runs.
  auto guard = TRY(restore::OperationGuard::acquire_with_backup_mode(false));
  TRY_VOID(validate_backup_timestamp(timestamp));
  TRY_VOID(profile_root(target_path, profile_id));
  auto root = open_profile_root(target_path, profile_id);
  if (!root) {
    if (root.error().not_found()) return {};
    return fail_text("Daten-Ordner: " + root.error().text);
  }
  // A missing data folder is no failure: remove_backup still runs and can clear an inventories
  // folder left behind.
  auto dir = open_backup_folder(*root, "data", timestamp);
  if (!dir && !dir.error().not_found()) return fail_text("Daten-Ordner: " + dir.error().text);
  if (dir) {
    struct stat st {};
    // The link itself is examined, so even a dangling metadata.json link counts as present and
    // blocks the removal.
    if (::fstatat(dir->fd(), "metadata.json", &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // A metadata.json that is there but does not load may still be a finished backup whose record was
      // damaged: only delete_backup may remove that.
      auto metadata = load_backup_metadata(*dir);
      if (metadata) return fail_text("Backup ist bereits abgeschlossen und kann nicht verworfen werden");
      return fail_text(metadata.error());
    }
    // Only ENOENT proves absence. After any other error the backup might be finished, so nothing
    // is removed. errno is still that of fstatat here.
    if (errno != ENOENT) return fail_text("Daten-Ordner: " + restore::io_error_text(IoError::last()));
  }
  return remove_backup(*root, timestamp, "Daten-Ordner: ", "discard_resumable_backup");
}

}  // namespace tessary
