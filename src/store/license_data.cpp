/*
 * Loads and saves the licence notes that belong to one backup. Both directions go through
 * inventory_dir, which opens the backup's inventory folder and reports a missing folder separately
 * from a real failure; loading turns "missing" into an empty list, saving turns it into an error.
 * The file is then reached through that open folder, and texts from the helpers are given in the
 * user's paths.
 */
#include "store/license_data.h"

#include <optional>

#include "common/file_read.h"
#include "common/json_stream.h"
#include "common/path.h"
#include "common/text.h"
#include "services/durable.h"
#include "services/path_checks.h"
#include "store/disk_folder.h"
#include "store/layout.h"

namespace tessary {

namespace {

// The order must match the fields array in read_entry, which is indexed by key position.
constexpr std::string_view kLicenseKeys[] = {"app_name", "registered_name", "license_key", "notes"};

Status read_entry(json::Reader& in, AppLicenseEntry& e) {
  std::string* fields[] = {&e.app_name, &e.registered_name, &e.license_key, &e.notes};
  // Bit 0 of the mask makes app_name the one required key. A field whose key is absent keeps the
  // empty string of the fresh entry that parse_license_list passes in.
  return in.read_record(kLicenseKeys, 0b1, json::Reader::Unknown::Skip,
                        [&](size_t i) { return in.read_string(*fields[i]); });
}

// The notes are typed by hand: thousands of entries of a few KiB each stay far below this.
constexpr uint64_t kNotesMaxBytes = uint64_t{16} << 20;

constexpr std::string_view kFileName = "license_data.json";

// The inventory folder of the backup, opened without following a link; none when it is not there.
Result<std::optional<DiskFolder>> inventory_dir(std::string_view target_path, std::string_view timestamp,
                                                std::string_view profile_id) {
  TRY_VOID(restore::validate_component(timestamp));
  // Called for its id check alone; the path it forms is dropped. A malformed id therefore fails
  // before any folder is opened.
  TRY_VOID(profile_root(target_path, profile_id));
  auto root = open_profile_root(target_path, profile_id);
  // Not found, for the root here or the backup folder below, gives an empty optional inside a
  // successful result. Any other error stays an error, so an unreadable disk is not mistaken for a
  // backup without notes.
  if (!root && root.error().not_found()) return std::optional<DiskFolder>{};
  if (!root) return fail_text(root.error().text);
  auto dir = open_backup_folder(*root, "inventories", timestamp);
  if (!dir && dir.error().not_found()) return std::optional<DiskFolder>{};
  if (!dir) return fail_text(dir.error().text);
  return std::optional<DiskFolder>(std::move(*dir));
}

}  // namespace

Json to_json(const AppLicenseEntry& e) {
  Json j = Json::object();
  j["app_name"] = e.app_name;
  j["registered_name"] = e.registered_name;
  j["license_key"] = e.license_key;
  j["notes"] = e.notes;
  return j;
}

Json to_json(const std::vector<AppLicenseEntry>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(to_json(e));
  return list;
}

Result<std::vector<AppLicenseEntry>> parse_license_list(std::string_view text) {
  json::Reader in(text);
  std::vector<AppLicenseEntry> entries;
  // Each record is read in place into a new element. An error returns at once and drops the
  // records read so far, so a caller never gets part of a list.
  TRY_VOID(in.begin_array());
  while (TRY(in.next_element())) TRY_VOID(read_entry(in, entries.emplace_back()));
  TRY_VOID(in.finish());
  return entries;
}

Result<std::vector<AppLicenseEntry>> load_license_data(std::string_view target_path,
                                                       std::string_view timestamp,
                                                       std::string_view profile_id) {
  const auto dir = TRY(inventory_dir(target_path, timestamp, profile_id));
  if (!dir) return std::vector<AppLicenseEntry>{};
  const std::string name(kFileName);
  auto bytes = files::read_record(dir->fd(), name, kNotesMaxBytes, dir->path_of(name));
  // A backup without notes is a normal case, unlike a file that exists but cannot be read.
  if (!bytes && bytes.error().not_found()) return std::vector<AppLicenseEntry>{};
  if (!bytes) return fail_text("Error reading license data: " + bytes.error().text);
  if (!text::is_valid_utf8(*bytes))
    return fail_text("Error reading license data: stream did not contain valid UTF-8");
  auto entries = parse_license_list(*bytes);
  if (!entries) return fail_text("JSON parse error: " + entries.error());
  return entries;
}

Status save_license_data(std::string_view target_path, std::string_view timestamp,
                         const std::vector<AppLicenseEntry>& data, std::string_view profile_id) {
  TRY_VOID(restore::validate_component(timestamp));
  // Saving is stricter than loading: loading accepts a timestamp that is one valid path component,
  // saving also demands the backup-timestamp form.
  TRY_VOID(validate_backup_timestamp(timestamp));
  const auto dir = TRY(inventory_dir(target_path, timestamp, profile_id));
  if (!dir) return fail_text("Inventory directory not found");
  // The file is replaced by exactly this list, so data must hold all notes of the backup and not
  // just the changed ones. An empty vector is written as an empty array.
  const std::string bytes = json::pretty(to_json(data));
  if (auto written = backup::atomic_write_io(dir->at(kFileName), bytes, 0600); !written)
    return fail_text("Error writing license data: " + dir->shown(written.error().text));
  return {};
}

}  // namespace tessary
