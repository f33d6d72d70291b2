// BackupConfig: the settings of one backup profile, its default record and its JSON form (the record's
// own snake-case keys, always all of them, in declaration order). Reading applies the defaults of
// absent keys and checks types only; the profile rules (id, name, throttle bounds) belong to the
// profile store. No threads, no files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tessary {

namespace throttle {
struct Settings;
}

[[nodiscard]] std::string default_language();  // "de"
[[nodiscard]] std::string default_theme();     // "auto"

struct BackupConfig {
  std::string profile_id = "standard";
  std::string profile_name = "Standard";
  std::string target_volume;
  std::string target_mount_source;
  std::string target_directory;
  std::vector<std::string> directories{"~/Documents", "~/Desktop"};
  bool backup_homebrew = true;
  bool backup_mas = true;
  std::vector<std::string> default_directories;
  std::string language = default_language();
  std::string theme = default_theme();
  bool backup_homebrew_cache = false;
  bool backup_safari_settings = false;
  bool backup_chrome_settings = false;
  bool backup_firefox_settings = false;
  bool keep_session_unlocked_during_backup = false;
  bool backup_vscode_settings = true;
  bool backup_chatgpt_settings = true;
  bool backup_codex_settings = true;
  bool throttle_enabled = false;
  uint32_t throttle_mb_per_s = 80;
  bool gentle_sync = false;

  // The default record: profile "standard" named "Standard", no target, ~/Documents and ~/Desktop.
  [[nodiscard]] static BackupConfig defaults() { return {}; }

  // All 22 keys in declaration order.
  [[nodiscard]] Json to_json() const;

  // From a JSON object: unknown keys are skipped; absent optional keys take their defaults; the keys
  // target_volume, target_directory, directories, backup_homebrew and backup_mas are required; a value
  // of the wrong type (null included) fails the read with a text naming the key.
  [[nodiscard]] static Result<BackupConfig> from_json(const Json& value);

  bool operator==(const BackupConfig&) const = default;
};

// 1 to 96 bytes, each a-z, 0-9 or '-'.
[[nodiscard]] bool is_valid_profile_id(std::string_view id);

// The profile's throttle keys, as services/throttle takes them.
[[nodiscard]] throttle::Settings throttle_settings(const BackupConfig& config);

}  // namespace tessary
