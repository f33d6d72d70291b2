#include "store/license_data.h"

#include "common/file_read.h"
#include "common/fs_query.h"
#include "common/json_stream.h"
#include "common/path.h"
#include "common/text.h"
#include "services/durable.h"
#include "services/path_checks.h"
#include "store/layout.h"

namespace tessary {

namespace {

constexpr std::string_view kKeys[] = {"app_name", "registered_name", "license_key", "notes"};

Status read_entry(json::Reader& in, AppLicenseEntry& e) {
  std::string* fields[] = {&e.app_name, &e.registered_name, &e.license_key, &e.notes};
  return in.read_record(kKeys, 0b1, json::Reader::Unknown::Skip,
                        [&](size_t i) { return in.read_string(*fields[i]); });
}

Result<std::string> inventory_dir(std::string_view target_path, std::string_view timestamp,
                                  std::string_view profile_id) {
  TRY_VOID(restore::validate_component(timestamp));
  const std::string root = TRY(profile_root(target_path, profile_id));
  return paths::join(paths::join(root, "inventories"), timestamp);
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
  TRY_VOID(in.begin_array());
  while (TRY(in.next_element())) TRY_VOID(read_entry(in, entries.emplace_back()));
  TRY_VOID(in.finish());
  return entries;
}

Result<std::vector<AppLicenseEntry>> load_license_data(std::string_view target_path,
                                                       std::string_view timestamp,
                                                       std::string_view profile_id) {
  const std::string path =
      paths::join(TRY(inventory_dir(target_path, timestamp, profile_id)), "license_data.json");
  if (!files::can_stat(path)) return std::vector<AppLicenseEntry>{};
  auto bytes = files::read_all(path);
  if (!bytes) return fail_text("Error reading license data: " + bytes.error().text);
  if (!text::is_valid_utf8(*bytes))
    return fail_text("Error reading license data: stream did not contain valid UTF-8");
  auto entries = parse_license_list(*bytes);
  if (!entries) return fail_text("JSON parse error: " + entries.error());
  return entries;
}

Status save_license_data(std::string_view target_path, std::string_view timestamp,
                         const std::vector<AppLicenseEntry>& data, std::string_view profile_id) {
  const std::string dir = TRY(inventory_dir(target_path, timestamp, profile_id));
  if (!files::can_stat(dir)) return fail_text("Inventory directory not found");
  const std::string bytes = json::pretty(to_json(data));
  if (auto written = backup::atomic_write_io(paths::join(dir, "license_data.json"), bytes, 0600); !written)
    return fail_text("Error writing license data: " + written.error().text);
  return {};
}

}  // namespace tessary
