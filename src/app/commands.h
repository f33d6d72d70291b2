// The implementations behind the command names, as the dispatcher sees them: one function per command
// with its arguments already read into their kinds, answering with the JSON of its value or its error
// text. The production binding fills every slot with the real implementation; tests fill their own.
// An empty slot answers "Command {name} is not available" (a build without that subsystem).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/call.h"
#include "common/error.h"
#include "common/json.h"
#include "services/window.h"
#include "store/backup_config.h"
#include "store/license_data.h"

namespace tessary::app {

using Texts = std::vector<std::string>;
using Answer = Result<Json>;

struct Commands {
  // Profiles and settings.
  std::function<Answer()> list_profiles;
  std::function<Answer(std::string profile_id)> select_profile;
  std::function<Answer(std::string name, bool copy_current)> create_profile;
  std::function<Answer(std::string profile_id, std::string name)> rename_profile;
  std::function<Answer(std::string profile_id)> delete_profile;
  std::function<Answer()> load_config;
  std::function<Answer(BackupConfig config)> save_config;

  // Inventories and sources.
  std::function<Answer()> check_homebrew;
  std::function<Answer()> check_mas;
  std::function<Answer()> get_mas_apps;
  std::function<Answer()> get_brew_packages;
  std::function<Answer()> get_vscode_extensions;
  std::function<Answer()> get_manual_apps;
  std::function<Answer(std::string target_path, std::string timestamp, std::string profile_id)>
      get_manual_apps_from_backup;
  std::function<Answer()> get_app_settings_sources;
  std::function<Answer()> list_user_folders;
  std::function<Answer()> get_home_dir;
  std::function<Answer(std::string path)> check_read_permission;
  std::function<Answer()> check_full_disk_access;
  std::function<Answer()> get_external_volumes;
  std::function<Answer()> detect_backup_volume;
  std::function<Answer(std::string target_path, Texts directories)> dry_run_backup;

  // Backups on a target.
  std::function<Answer(std::string target_path)> list_backups;
  std::function<Answer(std::string target_path, std::string timestamp, std::string profile_id)>
      list_backup_files;
  std::function<Answer(std::string target_path, std::string timestamp, std::string profile_id)> delete_backup;
  std::function<Answer(std::string target_path, std::optional<uint64_t> keep_last,
                       std::optional<uint32_t> max_age_days, std::string profile_id)>
      apply_retention_policy;
  std::function<Answer(std::string target_path, std::string profile_id)> list_resumable_backups;
  std::function<Answer(std::string target_path, std::string timestamp, std::string profile_id)>
      discard_resumable_backup;
  std::function<Answer(std::string target_path, std::string timestamp, std::vector<AppLicenseEntry> data,
                       std::string profile_id)>
      save_license_data;
  std::function<Answer(std::string target_path, std::string timestamp, std::string profile_id)>
      load_license_data;

  // Long operations (run on the blocking pool).
  std::function<Answer(std::string target_path, Texts directories, WindowHandle window,
                       std::optional<bool> incremental, std::optional<std::string> resume_timestamp,
                       std::string profile_id)>
      create_backup;
  std::function<Answer(std::string target_path, std::string timestamp, Texts items, bool overwrite,
                       WindowHandle window, std::string profile_id)>
      restore_items;
  std::function<Answer(std::string target_path, std::string timestamp, std::string item_path,
                       std::string dest_dir, WindowHandle window, std::string profile_id)>
      test_restore_item;
  std::function<Answer(std::string target_path, std::string timestamp, WindowHandle window,
                       std::string profile_id)>
      quick_restore_essentials;
  std::function<Answer(WindowHandle window, std::string target_path, std::string timestamp,
                       std::string profile_id)>
      verify_backup;
  std::function<Answer(WindowHandle window, std::string target_path, std::string timestamp,
                       std::string profile_id)>
      verify_backup_parallel;

  // The application and its window.
  std::function<Answer()> open_privacy_settings;
  std::function<Answer(std::shared_ptr<AppHandle> app)> show_help_window;
  std::function<Answer(std::shared_ptr<AppHandle> app)> restart_app;
  std::function<Answer()> get_window_state;
  std::function<Answer(uint32_t width, uint32_t height, int32_t x, int32_t y)> save_window_state;
};

// The implementations of the application build.
[[nodiscard]] const Commands& production_commands();

}  // namespace tessary::app
