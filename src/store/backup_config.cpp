/*
 * Turns backup settings into JSON and back, driven by one table, kFields, that pairs each key with
 * a member pointer and says whether it must be present. Writing walks the table and copies each
 * member out. Reading starts from the default record, hands every known key to the reader that
 * fits its member's type, and then checks that no required key was left out. The first problem
 * ends the read with a text that names the key.
 */
#include "store/backup_config.h"

#include <fmt/format.h>

#include <array>
#include <type_traits>
#include <variant>

#include "services/throttle.h"

namespace tessary {

std::string default_language() {
  return "de";
}
std::string default_theme() {
  return "auto";
}

// Neither '/' nor '.' passes, so an accepted id is one plain folder name that cannot lead out of
// its parent; the folder code relies on that. from_json does not call this check.
bool is_valid_profile_id(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

namespace {

std::string_view json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// The value passed in may be a list element, and then the text names the element's type under the
// list's key: for {"directories": ["a", 5]} it reads "invalid type for `directories`: integer,
// expected a string in the sequence".
std::string wrong_type(std::string_view key, const Json& v, std::string_view expected) {
  return fmt::format("invalid type for `{}`: {}, expected {}", key, json_kind(v), expected);
}

Status read_text(std::string_view key, const Json& v, std::string& out) {
  if (!v.is_string()) return fail_text(wrong_type(key, v, "a string"));
  out = v.get<std::string>();
  return {};
}

// The strings are gathered aside and moved over only at the end, so a bad element leaves out as it
// was. An empty array is accepted and replaces the default list.
Status read_list(std::string_view key, const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return fail_text(wrong_type(key, v, "a sequence of strings"));
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return fail_text(wrong_type(key, item, "a string in the sequence"));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

Status read_bool(std::string_view key, const Json& v, bool& out) {
  if (!v.is_boolean()) return fail_text(wrong_type(key, v, "a boolean"));
  out = v.get<bool>();
  return {};
}

Status read_u32(std::string_view key, const Json& v, uint32_t& out) {
  auto n = json::as_u32(v);
  if (!n) {
    // A number that as_u32 turns down gets a text about its value, because calling it the wrong
    // type would mislead; any other kind of JSON value gets the type text.
    if (v.is_number())
      return fail_text(fmt::format("invalid value for `{}`: expected an unsigned 32-bit integer", key));
    return fail_text(wrong_type(key, v, "an unsigned 32-bit integer"));
  }
  out = *n;
  return {};
}

using Field = std::variant<std::string BackupConfig::*, std::vector<std::string> BackupConfig::*,
                           bool BackupConfig::*, uint32_t BackupConfig::*>;

struct FieldInfo {
  std::string_view key;
  Field field;
  bool required;
};

// Declaration order, which is also the order of the keys when written.
const FieldInfo kFields[] = {
    {"profile_id", &BackupConfig::profile_id, false},
    {"profile_name", &BackupConfig::profile_name, false},
    {"target_volume", &BackupConfig::target_volume, true},
    {"target_mount_source", &BackupConfig::target_mount_source, false},
    {"target_directory", &BackupConfig::target_directory, true},
    {"directories", &BackupConfig::directories, true},
    {"backup_homebrew", &BackupConfig::backup_homebrew, true},
    {"backup_mas", &BackupConfig::backup_mas, true},
    {"default_directories", &BackupConfig::default_directories, false},
    {"language", &BackupConfig::language, false},
    {"theme", &BackupConfig::theme, false},
    {"backup_homebrew_cache", &BackupConfig::backup_homebrew_cache, false},
    {"backup_safari_settings", &BackupConfig::backup_safari_settings, false},
    {"backup_chrome_settings", &BackupConfig::backup_chrome_settings, false},
    {"backup_firefox_settings", &BackupConfig::backup_firefox_settings, false},
    {"keep_session_unlocked_during_backup", &BackupConfig::keep_session_unlocked_during_backup, false},
    {"backup_vscode_settings", &BackupConfig::backup_vscode_settings, false},
    {"backup_chatgpt_settings", &BackupConfig::backup_chatgpt_settings, false},
    {"backup_codex_settings", &BackupConfig::backup_codex_settings, false},
    {"throttle_enabled", &BackupConfig::throttle_enabled, false},
    {"throttle_mb_per_s", &BackupConfig::throttle_mb_per_s, false},
    {"gentle_sync", &BackupConfig::gentle_sync, false},
};

Status read_field(BackupConfig& c, const FieldInfo& info, const Json& v) {
  return std::visit(
      [&](auto member) -> Status {
        using T = std::remove_reference_t<decltype(c.*member)>;
        // The member's type picks the reader at compile time. The last branch takes the string
        // lists, so a new type added to Field needs a branch of its own.
        if constexpr (std::is_same_v<T, std::string>)
          return read_text(info.key, v, c.*member);
        else if constexpr (std::is_same_v<T, bool>)
          return read_bool(info.key, v, c.*member);
        else if constexpr (std::is_same_v<T, uint32_t>)
          return read_u32(info.key, v, c.*member);
        else
          return read_list(info.key, v, c.*member);
      },
      info.field);
}

}  // namespace

Json BackupConfig::to_json() const {
  Json j = Json::object();
  // A key added to kFields is written here and read in from_json without further code.
  for (const auto& info : kFields)
    std::visit([&](auto member) { j[std::string(info.key)] = this->*member; }, info.field);
  return j;
}

Result<BackupConfig> BackupConfig::from_json(const Json& value) {
  if (!value.is_object())
    return fail_text(fmt::format("invalid type: {}, expected a BackupConfig object", json_kind(value)));
  // Absent optional keys keep the default record's values, which are also the values for absent keys.
  BackupConfig c;
  // Marks by table index which keys were read. Only presence counts, not content: an empty
  // target_volume string satisfies the requirement.
  std::array<bool, std::size(kFields)> seen{};
  for (const auto& [key, v] : value.items()) {
    // A key that matches no table entry runs off the end of this loop and has no effect.
    for (size_t i = 0; i < std::size(kFields); ++i) {
      if (kFields[i].key != key) continue;
      // Returns at the first value of a wrong type, so a missing key is reported only when all the
      // known keys present were readable.
      TRY_VOID(read_field(c, kFields[i], v));
      seen[i] = true;
      break;
    }
  }
  // Reports the first gap in table order: an empty object fails with "missing field
  // `target_volume`".
  for (size_t i = 0; i < std::size(kFields); ++i)
    if (kFields[i].required && !seen[i]) return fail_text(fmt::format("missing field `{}`", kFields[i].key));
  return c;
}

throttle::Settings throttle_settings(const BackupConfig& config) {
  // The values are matched by position, so their order must follow that of throttle::Settings.
  return {config.throttle_enabled, config.throttle_mb_per_s, config.gentle_sync};
}

}  // namespace tessary
