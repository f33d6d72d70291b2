/*
 * Keeps the user's backup profiles in one JSON file and offers the operations on them. Nothing is
 * cached: each operation loads the whole store, changes its copy and saves the whole store again,
 * so a failure before the save leaves the file as it was. load_profile_store is the gate for all
 * of them; it normalises the profiles, insists that the active one exists and converts the older
 * single-profile file. Loading can therefore write to disk, even for a plain listing.
 */
#include "store/profiles.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>

#include "common/file_read.h"
#include "common/path.h"
#include "common/text.h"
#include "platform/home_dir.h"
#include "services/durable.h"

namespace tessary {

namespace {

// Messages used in more than one place or shown to the user as they stand; the parse errors
// further down are composed where they occur.
constexpr const char* kInvalidStore = "Ungültige Profilkonfiguration";
constexpr const char* kActiveMissing = "Aktives Backup-Profil fehlt";
constexpr const char* kInvalidId = "Ungültige Profilkennung";
constexpr const char* kNameExists = "Ein Profil mit diesem Namen existiert bereits";
constexpr const char* kNotFound = "Backup-Profil nicht gefunden";

// The float test has to come before is_number, which is true for floating-point values as well. An
// object is what remains at the end.
const char* json_type_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_float()) return "floating point";
  if (v.is_number()) return "integer";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

Result<ProfileStore> store_from_json(const Json& j) {
  // All three keys are checked before the first lookup, because the const operator[] used below
  // must not be given a missing key.
  for (const char* key : {"version", "active_profile_id", "profiles"})
    if (!j.contains(key)) return fail_text(fmt::format("missing field `{}`", key));
  ProfileStore store;
  const Json& version = j["version"];
  auto v = json::as_u32(version);
  if (!v)
    return fail_text(fmt::format("invalid value for `version`: {}, expected an unsigned 32-bit integer",
                                 json_type_name(version)));
  store.version = *v;
  const Json& active = j["active_profile_id"];
  if (!active.is_string())
    return fail_text(
        fmt::format("invalid type for `active_profile_id`: {}, expected a string", json_type_name(active)));
  store.active_profile_id = active.get<std::string>();
  const Json& profiles = j["profiles"];
  if (!profiles.is_array())
    return fail_text(
        fmt::format("invalid type for `profiles`: {}, expected an array", json_type_name(profiles)));
  // A default-constructed ProfileStore can come with profiles, which is what first_run_store hands
  // out; without this they would stand in front of those from the file.
  store.profiles.clear();
  for (const Json& p : profiles) store.profiles.push_back(TRY(BackupConfig::from_json(p)));
  return store;
}

bool has_profile(const ProfileStore& store, std::string_view id) {
  for (const auto& p : store.profiles)
    if (p.profile_id == id) return true;
  return false;
}

// The pointer leads into store.profiles, so it is good only until a profile is added or removed or
// the store goes away.
BackupConfig* find_profile(ProfileStore& store, std::string_view id) {
  for (auto& p : store.profiles)
    if (p.profile_id == id) return &p;
  return nullptr;
}

Status create_dirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail_text(IoError::from_errno(ec.value()).text);
  return {};
}

}  // namespace

Json ProfileStore::to_json() const {
  Json list = Json::array();
  for (const auto& p : profiles) list.push_back(p.to_json());
  Json j = Json::object();
  j["version"] = version;
  j["active_profile_id"] = active_profile_id;
  j["profiles"] = std::move(list);
  return j;
}

std::string ProfileStore::to_file_text() const {
  return json::pretty(to_json());
}

Json ProfileSummary::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["active"] = active;
  return j;
}

namespace {
// Constant initialisation means no start-up code can later reset a probe that was set early. It is
// read without a lock, so set it before threads start loading the store.
constinit InventoryToolProbe g_tool_probe = nullptr;
}  // namespace

void set_inventory_tool_probe(InventoryToolProbe probe) {
  g_tool_probe = probe;
}

// The store exists only in memory; the file appears with the first save. Without a probe the two
// tool flags keep their defaults.
ProfileStore first_run_store() {
  ProfileStore store;
  if (g_tool_probe) {
    const InventoryTools tools = g_tool_probe();
    for (auto& profile : store.profiles) {
      profile.backup_homebrew = tools.homebrew;
      profile.backup_mas = tools.mas;
    }
  }
  return store;
}

std::string get_config_path() {
  auto home = platform::find_home_dir();
  // Without a home folder the path is relative, so the file then depends on the working directory.
  if (!home) return ".tessary/config.json";
  return paths::join(paths::join(*home, ".tessary"), "config.json");
}

Result<ProfileStore> load_profile_store() {
  std::string path = get_config_path();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    IoError e = IoError::last();
    // Only a file that is not there means "no configuration yet"; any other failure must not let a
    // later save replace the user's profiles with the default store.
    if (e.not_found()) return first_run_store();
    return fail_text(e.text);
  }
  auto bytes = files::read_all(path);
  if (!bytes) return fail_text(bytes.error().text);
  if (!text::is_valid_utf8(*bytes)) return fail_text("stream did not contain valid UTF-8");
  Json top = TRY(json::parse(*bytes));

  // The "profiles" key alone tells the two formats apart. Once it is present, errors are final and
  // the file is never tried as the older form.
  if (top.is_object() && top.contains("profiles")) {
    ProfileStore store = TRY(store_from_json(top));
    if (store.version != 1 || store.profiles.empty()) return fail_text(kInvalidStore);
    // Runs before the check of the active id because it can change ids: an empty one becomes
    // "standard", which an active id of "standard" then matches. The result reaches the file only
    // with a later save.
    for (auto& p : store.profiles) TRY_VOID(normalize_profile(p));
    if (!has_profile(store, store.active_profile_id)) return fail_text(kActiveMissing);
    return store;
  }

  // The older file: one profile at the top level.
  BackupConfig profile = TRY(BackupConfig::from_json(top));
  // Has to come before the id is copied, so that an older file without one ends up with "standard"
  // as its active profile.
  TRY_VOID(normalize_profile(profile));
  ProfileStore store;
  store.version = 1;
  store.active_profile_id = profile.profile_id;
  store.profiles = {std::move(profile)};
  // Converts the file once: the next load finds "profiles" and takes the branch above. If this
  // save fails, the load fails too.
  TRY_VOID(save_profile_store(store));
  return store;
}

Status save_profile_store(const ProfileStore& store) {
  std::string path = get_config_path();
  if (auto parent = paths::parent(path); parent && !parent->empty()) TRY_VOID(create_dirs(*parent));
  return backup::atomic_write(path, store.to_file_text());
}

Status validate_profile_name(std::string_view name) {
  // The length is that of the trimmed name, in characters and not bytes: "  Büro  " counts as 4. A
  // name of blanks counts as 0 and is refused.
  size_t n = text::char_count(text::trim(name));
  if (n < 1 || n > 80) return fail_text("Profilname muss zwischen 1 und 80 Zeichen lang sein");
  return {};
}

// Fills gaps first and checks afterwards, so an empty id or blank name is repaired and not
// reported. The profile may already be changed when an error comes back. The rate is checked only
// while throttling is on; a disabled profile may hold 0.
Status normalize_profile(BackupConfig& profile) {
  if (profile.profile_id.empty()) profile.profile_id = "standard";
  if (text::is_blank(profile.profile_name)) profile.profile_name = "Standard";
  if (!is_valid_profile_id(profile.profile_id)) return fail_text(kInvalidId);
  TRY_VOID(validate_profile_name(profile.profile_name));
  if (profile.throttle_enabled && (profile.throttle_mb_per_s < 1 || profile.throttle_mb_per_s > 5000))
    return fail_text("Durchsatzbegrenzung muss zwischen 1 und 5000 MB/s liegen");
  return {};
}

std::string profile_id_base() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  // Nanoseconds as a signed 64-bit count; 0 when the clock is beyond what that holds.
  int64_t nanos = 0;
  auto secs = duration_cast<seconds>(since).count();
  // The limit is 9223372036 seconds; the strict comparison leaves room for the fraction, as
  // 9223372035 s plus 999999999 ns still fits in 64 bits.
  if (secs < std::numeric_limits<int64_t>::max() / 1'000'000'000 &&
      secs > std::numeric_limits<int64_t>::min() / 1'000'000'000)
    nanos = duration_cast<nanoseconds>(since).count();
  // The process id keeps two processes apart that read the same clock value. Uniqueness within the
  // store is the task of unique_profile_id.
  return fmt::format("profil-{}-{}", nanos, static_cast<uint32_t>(::getpid()));
}

std::string unique_profile_id(const ProfileStore& store, std::string_view base) {
  std::string candidate(base);
  // The number is always added to base, not to the previous candidate: with "a" and "a-2" taken
  // the result is "a-3".
  for (uint64_t n = 2; has_profile(store, candidate); ++n) candidate = fmt::format("{}-{}", base, n);
  return candidate;
}

Result<std::vector<ProfileSummary>> list_profiles() {
  ProfileStore store = TRY(load_profile_store());
  std::vector<ProfileSummary> out;
  out.reserve(store.profiles.size());
  for (const auto& p : store.profiles)
    out.push_back({p.profile_id, p.profile_name, p.profile_id == store.active_profile_id});
  return out;
}

Result<BackupConfig> select_profile(std::string_view profile_id) {
  if (!is_valid_profile_id(profile_id)) return fail_text(kInvalidId);
  ProfileStore store = TRY(load_profile_store());
  BackupConfig* found = find_profile(store, profile_id);
  if (!found) return fail_text(kNotFound);
  // A copy, since found points into the local store, which ends with this function.
  BackupConfig copy = *found;
  store.active_profile_id = std::string(profile_id);
  TRY_VOID(save_profile_store(store));
  return copy;
}

Result<BackupConfig> create_profile(std::string_view name, bool copy_current) {
  TRY_VOID(validate_profile_name(name));
  std::string_view trimmed = text::trim(name);
  ProfileStore store = TRY(load_profile_store());
  // Names must differ by more than ASCII case, so "Work" blocks "work"; the trimmed form is
  // compared because that is what gets stored.
  for (const auto& p : store.profiles)
    if (text::eq_ignore_ascii_case(p.profile_name, trimmed)) return fail_text(kNameExists);
  BackupConfig profile;
  if (copy_current) {
    BackupConfig* active = find_profile(store, store.active_profile_id);
    if (!active) return fail_text(kActiveMissing);
    profile = *active;
  } else {
    profile = BackupConfig::defaults();
  }
  // Needed for a copy as well, which still bears the id of the active profile at this point. The
  // active id stays as it was, so creating a profile does not select it.
  profile.profile_id = unique_profile_id(store, profile_id_base());
  profile.profile_name = std::string(trimmed);
  store.profiles.push_back(profile);
  TRY_VOID(save_profile_store(store));
  return profile;
}

Status rename_profile(std::string_view profile_id, std::string_view name) {
  if (!is_valid_profile_id(profile_id)) return fail_text(kInvalidId);
  TRY_VOID(validate_profile_name(name));
  std::string_view trimmed = text::trim(name);
  ProfileStore store = TRY(load_profile_store());
  // The profile itself is left out, so that "work" can be renamed to "Work". A clash is reported
  // even when profile_id does not exist, because the lookup comes after.
  for (const auto& p : store.profiles)
    if (p.profile_id != profile_id && text::eq_ignore_ascii_case(p.profile_name, trimmed))
      return fail_text(kNameExists);
  BackupConfig* found = find_profile(store, profile_id);
  if (!found) return fail_text(kNotFound);
  found->profile_name = std::string(trimmed);
  return save_profile_store(store);
}

Status delete_profile(std::string_view profile_id) {
  if (!is_valid_profile_id(profile_id)) return fail_text(kInvalidId);
  ProfileStore store = TRY(load_profile_store());
  // A sole profile is also the active one, as loading insists on that, so this test comes first to
  // give the more fitting message.
  if (store.profiles.size() <= 1) return fail_text("Das letzte Backup-Profil kann nicht gelöscht werden");
  if (profile_id == store.active_profile_id)
    return fail_text("Aktives Backup-Profil kann nicht gelöscht werden");
  // An unknown id shows only in the unchanged size, and the store is then not written.
  size_t before = store.profiles.size();
  std::erase_if(store.profiles, [&](const BackupConfig& p) { return p.profile_id == profile_id; });
  if (store.profiles.size() == before) return fail_text(kNotFound);
  return save_profile_store(store);
}

Result<BackupConfig> load_config() {
  ProfileStore store = TRY(load_profile_store());
  BackupConfig* active = find_profile(store, store.active_profile_id);
  // Loading has checked this for a store read from disk, but a first-run store is returned without
  // that check.
  if (!active) return fail_text(kActiveMissing);
  return *active;
}

// Works on its own copy, so the caller does not see what normalising changed. As that comes before
// the lookup, a config with an empty id updates the profile "standard". The whole profile is
// replaced, and the active one stays the same.
Status save_config(BackupConfig config) {
  TRY_VOID(normalize_profile(config));
  ProfileStore store = TRY(load_profile_store());
  BackupConfig* found = find_profile(store, config.profile_id);
  if (!found) return fail_text(kNotFound);
  *found = std::move(config);
  return save_profile_store(store);
}

}  // namespace tessary
