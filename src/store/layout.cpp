#include "store/layout.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "common/file_read.h"
#include "common/json_stream.h"
#include "common/path.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "services/durable.h"
#include "services/path_checks.h"
#include "store/profiles.h"

namespace tessary {

namespace {

constexpr std::string_view kManifestKeys[] = {"schema_version", "profile_id", "profile_name", "created_at"};

Status read_manifest_object(json::Reader& in, ProfileManifest& m) {
  return in.read_record(kManifestKeys, 0b1111, json::Reader::Unknown::Skip, [&](size_t i) -> Status {
    switch (i) {
      case 0:
        m.schema_version = static_cast<uint32_t>(TRY(in.read_unsigned(UINT32_MAX)));
        return {};
      case 1:
        return in.read_string(m.profile_id);
      case 2:
        return in.read_string(m.profile_name);
      default:
        return in.read_string(m.created_at);
    }
  });
}

}  // namespace

Json ProfileManifest::to_json() const {
  Json j = Json::object();
  j["schema_version"] = schema_version;
  j["profile_id"] = profile_id;
  j["profile_name"] = profile_name;
  j["created_at"] = created_at;
  return j;
}

Result<ProfileManifest> parse_profile_manifest(std::string_view text) {
  json::Reader in(text);
  ProfileManifest m;
  TRY_VOID(read_manifest_object(in, m));
  TRY_VOID(in.finish());
  return m;
}

Result<std::string> profile_root(std::string_view target, std::string_view profile_id) {
  if (!is_valid_profile_id(profile_id)) return fail_text("Ungültige Profilkennung");
  std::string root = paths::join(target, "tessary");
  if (profile_id == "standard") return root;
  return paths::join(paths::join(root, "profiles"), profile_id);
}

Status ensure_profile_manifest(std::string_view root, const BackupConfig& profile) {
  if (!is_valid_profile_id(profile.profile_id)) return fail_text("Ungültige Profilkennung");
  TRY_VOID(validate_profile_name(profile.profile_name));
  std::string path = paths::join(root, "profile.json");

  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    auto bytes = files::read_all(path);
    if (!bytes) return fail_text(bytes.error().text);
    if (!text::is_valid_utf8(*bytes))
      return fail_text("Ungültiges Profilmanifest: stream did not contain valid UTF-8");
    auto manifest = parse_profile_manifest(*bytes);
    if (!manifest) return fail_text("Ungültiges Profilmanifest: " + manifest.error());
    if (manifest->schema_version == 1 && manifest->profile_id == profile.profile_id) return {};
    return fail_text("Das Backup-Ziel gehört zu einem anderen Profil");
  }
  // Only "not found" means there is no manifest yet: on any other failure the root may well belong
  // to another profile, and writing ours would take it over.
  if (IoError e = IoError::last(); !e.not_found()) return fail_text(e.text);

  std::error_code ec;
  std::filesystem::create_directories(std::string(root), ec);
  if (ec) return fail_text(IoError::from_errno(ec.value()).text);
  ProfileManifest manifest{1, profile.profile_id, profile.profile_name,
                           timefmt::rfc3339_utc(std::chrono::system_clock::now())};
  return backup::atomic_write(path, json::pretty(manifest.to_json()));
}

Json latest_record(std::string_view created_at, std::string_view latest) {
  Json j = Json::object();
  j["created_at"] = created_at;
  j["latest"] = latest;
  return j;
}

Status write_latest(std::string_view root, std::string_view created_at, std::string_view latest) {
  return backup::atomic_write(paths::join(root, "latest.json"),
                              json::compact(latest_record(created_at, latest)));
}

Result<std::string> read_latest(std::string_view root) {
  std::string path = paths::join(root, "latest.json");
  auto bytes = files::read_all(path);
  if (!bytes) return fail_text(bytes.error().text);
  Json j = TRY(json::parse(*bytes));
  if (!j.is_object() || !j.contains("latest") || !j["latest"].is_string())
    return fail_text("latest.json names no backup");
  std::string latest = j["latest"].get<std::string>();
  TRY_VOID(restore::validate_component(latest));
  return latest;
}

}  // namespace tessary
