// The application-settings catalogue: the built-in settings paths of VS Code, ChatGPT, Codex, Chrome
// and Firefox relative to the home folder, which of them exist, and their addition to a backup's
// source list without repeating what the list already covers. Blocking; no state.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "store/backup_config.h"

namespace tessary::app_settings {

// One application's found settings paths, as "~/" texts; possibly empty.
struct SettingsSources {
  std::string id;
  std::string name;
  std::vector<std::string> paths;

  [[nodiscard]] Json to_json() const;  // keys id, name, paths
  bool operator==(const SettingsSources&) const = default;
};

// The findings of every application whose option is on, in catalogue order; any failure ends it.
[[nodiscard]] Result<std::vector<SettingsSources>> discover(const std::string& home,
                                                            const BackupConfig& config);

// Appends the found paths that directories does not already hold or cover with a real folder; answers
// the appended texts in order.
std::vector<std::string> append_sources(std::vector<std::string>& directories,
                                        const std::vector<SettingsSources>& sources, const std::string& home);

// Whether the path itself (a final link not followed) is there; "App-Einstellungen {path}: {error}".
[[nodiscard]] Result<bool> exists(const std::string& path);

// The folder's entries as sorted paths; none for a missing folder.
[[nodiscard]] Result<std::vector<std::string>> entries(const std::string& dir);

// "~/" followed by path relative to home.
[[nodiscard]] Result<std::string> relative_source(const std::string& home, const std::string& path);

// The body of the command get_app_settings_sources: discover() on the home folder with the default
// configuration.
[[nodiscard]] Result<std::vector<SettingsSources>> get_app_settings_sources();

}  // namespace tessary::app_settings
