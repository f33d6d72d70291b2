/*
 * Forms the path of a profile root and reads and writes the two small JSON records kept there,
 * profile.json and latest.json. Bytes read from the disk are checked for UTF-8 before they reach a
 * parser. ensure_profile_manifest works through an opened DiskFolder, so its checks, its read and
 * its write concern the same folder, whereas the latest.json functions take the root as a path.
 * Reading that pointer is layered: parse_latest_name takes the name out of the text,
 * read_latest_name adds the file access, and read_latest adds the check that the name can serve as
 * a path component.
 */
#include "store/layout.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "common/file_read.h"
#include "common/json_stream.h"
#include "common/path.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "services/durable.h"
#include "services/path_checks.h"
#include "store/disk_folder.h"
#include "store/profiles.h"

namespace tessary {

namespace {

// The position of a key is the index that read_manifest_object switches on, and bit n of its
// required mask 0b1111 stands for entry n, so a new key must be added in all three places.
constexpr std::string_view kManifestKeys[] = {"schema_version", "profile_id", "profile_name", "created_at"};

Status read_manifest_object(json::Reader& in, ProfileManifest& m) {
  return in.read_record(kManifestKeys, 0b1111, json::Reader::Unknown::Skip, [&](size_t i) -> Status {
    switch (i) {
      case 0:
        // The limit passed to read_unsigned is what lets the cast to 32 bits keep the whole value.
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

Status validate_backup_timestamp(std::string_view timestamp) {
  if (!timefmt::is_backup_timestamp(timestamp)) return fail_text("Ungültiger Timestamp");
  return {};
}

Result<std::string> profile_root(std::string_view target, std::string_view profile_id) {
  // The id is checked first because it becomes a folder name in the path formed below.
  if (!is_valid_profile_id(profile_id)) return fail_text("Ungültige Profilkennung");
  std::string root = paths::join(target, "tessary");
  if (profile_id == "standard") return root;
  return paths::join(paths::join(root, "profiles"), profile_id);
}

Status ensure_profile_manifest(std::string_view root, const BackupConfig& profile) {
  if (!is_valid_profile_id(profile.profile_id)) return fail_text("Ungültige Profilkennung");
  // The name is checked even when an existing manifest makes it unnecessary, so a bad name fails
  // before the disk is touched.
  TRY_VOID(validate_profile_name(profile.profile_name));

  auto existing = open_profile_root_path(std::string(root), profile.profile_id, false);
  // Only "not found" means there is no manifest yet: on any other failure the root may well belong
  // to another profile, and writing ours would take it over.
  if (!existing && !existing.error().not_found()) return fail_text(existing.error().text);
  if (existing) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes fstatat describe the entry itself; if links were followed, S_ISLNK
    // could not detect one. A folder that does not exist yet passes.
    for (const char* below : {"data", "inventories"})
      if (::fstatat(existing->fd(), below, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail_text(link_refused(existing->path_of(below)));
    auto bytes = files::read_record(existing->fd(), "profile.json", kSmallRecordMaxBytes,
                                    existing->path_of("profile.json"));
    if (bytes) {
      if (!text::is_valid_utf8(*bytes))
        return fail_text("Ungültiges Profilmanifest: stream did not contain valid UTF-8");
      auto manifest = parse_profile_manifest(*bytes);
      if (!manifest) return fail_text("Ungültiges Profilmanifest: " + manifest.error());
      // Only version and id decide. A changed profile name is accepted and the stored file keeps
      // the old one; a matching id with schema_version 2 is refused with the same text as a
      // foreign profile.
      if (manifest->schema_version == 1 && manifest->profile_id == profile.profile_id) return {};
      return fail_text("Das Backup-Ziel gehört zu einem anderen Profil");
    }
    if (!bytes.error().not_found()) return fail_text(bytes.error().text);
  }

  // Reached only when no manifest was found. A root that is already open is reused; only a missing
  // one is opened again with create set.
  if (!existing) {
    existing = open_profile_root_path(std::string(root), profile.profile_id, true);
    if (!existing) return fail_text(existing.error().text);
  }
  const DiskFolder& folder = *existing;
  ProfileManifest manifest{1, profile.profile_id, profile.profile_name,
                           timefmt::rfc3339_utc(std::chrono::system_clock::now())};
  // at() leads the write through the open descriptor, and shown() turns that path back into the
  // user's path in an error text.
  return folder.shown(backup::atomic_write(folder.at("profile.json"), json::pretty(manifest.to_json())));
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

Result<std::string> parse_latest_name(std::string_view text) {
  json::Reader in(text);
  std::optional<std::string> latest;
  TRY_VOID(in.begin_object());
  std::string key;
  while (TRY(in.next_member(key))) {
    // A "latest" that is not a string is skipped as if absent: {"latest": null} ends in the error
    // below, while a string followed by a number keeps the string.
    if (key == "latest" && TRY(in.peek()) == json::Kind::String)
      latest = TRY(in.read_string());
    else
      TRY_VOID(in.skip_value());
  }
  TRY_VOID(in.finish());
  if (!latest) return fail_text("latest.json names no backup");
  return std::move(*latest);
}

Result<std::string> read_latest_name(std::string_view root) {
  auto bytes = files::read_record(paths::join(root, "latest.json"), kSmallRecordMaxBytes);
  if (!bytes) return fail_text(bytes.error().text);
  if (!text::is_valid_utf8(*bytes)) return fail_text("latest.json: stream did not contain valid UTF-8");
  return parse_latest_name(*bytes);
}

Result<std::string> read_latest(std::string_view root) {
  std::string latest = TRY(read_latest_name(root));
  // The name comes from a file on the disk and callers may build paths from it, so it must pass as
  // a single component first.
  TRY_VOID(restore::validate_component(latest));
  return latest;
}

}  // namespace tessary
