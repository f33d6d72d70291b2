// The production binding: every command name's slot filled with the real implementation, and the
// dispatch entry point that the shell and the test bridge call.
#include <type_traits>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/window_state.h"
#include "archive/verify.h"
#include "backup/backup.h"
#include "backup/disk_access.h"
#include "backup/dry_run.h"
#include "backup/volumes.h"
#include "inventory/app_settings.h"
#include "inventory/collectors.h"
#include "inventory/tool_lookup.h"
#include "inventory/user_folders.h"
#include "restore/restore.h"
#include "store/catalogue.h"
#include "store/license_data.h"
#include "store/profiles.h"
#include "store/resume_journal.h"

namespace tessary::app {
namespace {

// Picks the first conversion that compiles: the type's own to_json(), then a free to_json(v), then
// the Json constructor, which serves plain values such as booleans and strings. A type that gains
// a to_json() therefore changes its answer without any edit here.
template <typename T>
Json value_json(const T& v) {
  if constexpr (requires { v.to_json(); }) {
    return v.to_json();
  } else if constexpr (requires { to_json(v); }) {
    return to_json(v);
  } else {
    return Json(v);
  }
}

// Chosen over the general template for vectors, so each element goes through value_json and may
// use its own to_json(). Starting from array() makes an empty list answer [] and not null.
template <typename T>
Json value_json(const std::vector<T>& list) {
  Json out = Json::array();
  for (const T& v : list) out.push_back(value_json(v));
  return out;
}

// An empty optional answers null; a filled one answers just as its value would, with no wrapper
// around it.
template <typename T>
Json value_json(const std::optional<T>& v) {
  return v ? value_json(*v) : Json(nullptr);
}

// A command's result as its answer: the value's JSON, null for an empty value, or the error text.
template <typename T>
Answer answer_of(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  // This must be decided at compile time, since a void result has no value and the other branch
  // would not compile for it.
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return value_json(*r);
  }
}

// The answer of a command that never fails.
template <typename T>
Answer answer_of(const T& v) {
  // Results never land here, because the overload above is the more specialised match; otherwise
  // an error could be treated as a value to convert.
  return value_json(v);
}

// Each slot gets a lambda that owns its arguments, calls the implementation and turns what comes
// back into an answer. Target, timestamp and profile are all plain strings, so two of them swapped
// in a call would still compile; check the order against the implementation's declaration when
// editing.
Commands make_production() {
  Commands c;
  c.list_profiles = [] { return answer_of(list_profiles()); };
  c.select_profile = [](std::string id) { return answer_of(select_profile(id)); };
  c.create_profile = [](std::string name, bool copy) { return answer_of(create_profile(name, copy)); };
  c.rename_profile = [](std::string id, std::string name) { return answer_of(rename_profile(id, name)); };
  c.delete_profile = [](std::string id) { return answer_of(delete_profile(id)); };
  c.load_config = [] { return answer_of(load_config()); };
  c.save_config = [](BackupConfig config) { return answer_of(save_config(std::move(config))); };

  // Only whether the tool was found is answered, as a boolean; the path itself is not passed on.
  c.check_homebrew = [] { return answer_of(find_brew_path().has_value()); };
  c.check_mas = [] { return answer_of(find_homebrew_command("mas").has_value()); };
  c.get_mas_apps = [] { return answer_of(get_mas_apps()); };
  c.get_brew_packages = [] { return answer_of(get_brew_packages()); };
  c.get_vscode_extensions = [] { return answer_of(get_vscode_extensions()); };
  c.get_manual_apps = [] { return answer_of(get_manual_apps()); };
  c.get_manual_apps_from_backup = [](std::string target, std::string ts, std::string profile) {
    return answer_of(get_manual_apps_from_backup(target, ts, profile));
  };
  c.get_app_settings_sources = [] { return answer_of(app_settings::get_app_settings_sources()); };
  c.list_user_folders = [] { return answer_of(list_user_folders()); };
  c.get_home_dir = [] { return answer_of(get_home_dir()); };
  c.check_read_permission = [](std::string path) { return answer_of(check_read_permission(path)); };
  c.check_full_disk_access = [] { return answer_of(check_full_disk_access()); };
  c.get_external_volumes = [] { return answer_of(get_external_volumes()); };
  c.detect_backup_volume = [] { return answer_of(detect_backup_volume()); };
  c.dry_run_backup = [](std::string target, Texts dirs) { return answer_of(dry_run_backup(target, dirs)); };

  c.list_backups = [](std::string target) { return answer_of(list_backups(target)); };
  c.list_backup_files = [](std::string target, std::string ts, std::string profile) {
    return answer_of(list_backup_files(target, ts, profile));
  };
  c.delete_backup = [](std::string target, std::string ts, std::string profile) {
    return answer_of(delete_backup(target, ts, profile));
  };
  // Both limits are handed over as optionals, so a limit that was not given stays distinct from
  // one given as 0.
  c.apply_retention_policy = [](std::string target, std::optional<uint64_t> keep, std::optional<uint32_t> age,
                                std::string profile) {
    return answer_of(apply_retention_policy(target, keep, age, profile));
  };
  c.list_resumable_backups = [](std::string target, std::string profile) {
    return answer_of(list_resumable_backups(target, profile));
  };
  c.discard_resumable_backup = [](std::string target, std::string ts, std::string profile) {
    return answer_of(discard_resumable_backup(target, ts, profile));
  };
  c.save_license_data = [](std::string target, std::string ts, std::vector<AppLicenseEntry> data,
                           std::string profile) {
    return answer_of(save_license_data(target, ts, data, profile));
  };
  c.load_license_data = [](std::string target, std::string ts, std::string profile) {
    return answer_of(load_license_data(target, ts, profile));
  };

  // The two optionals go through untouched, so what an omitted choice means is decided by the
  // implementation and not here.
  c.create_backup = [](std::string target, Texts dirs, WindowHandle window, std::optional<bool> incremental,
                       std::optional<std::string> resume, std::string profile) {
    return answer_of(backup::create_backup_impl(target, dirs, window, incremental, resume, profile));
  };
  c.restore_items = [](std::string target, std::string ts, Texts items, bool overwrite, WindowHandle window,
                       std::string profile) {
    return answer_of(restore_items_impl(target, ts, items, overwrite, std::move(window), profile));
  };
  c.test_restore_item = [](std::string target, std::string ts, std::string item, std::string dest,
                           WindowHandle window, std::string profile) {
    return answer_of(test_restore_item_impl(target, ts, item, dest, std::move(window), profile));
  };
  // The implementation takes the profile before the window, the reverse of this slot and of the
  // two restore calls above.
  c.quick_restore_essentials = [](std::string target, std::string ts, WindowHandle window,
                                  std::string profile) {
    return answer_of(quick_restore_essentials_impl(target, ts, profile, std::move(window)));
  };
  // Here the window comes first, both in the slot and in the implementation, unlike in the backup
  // and restore slots.
  c.verify_backup = [](WindowHandle window, std::string target, std::string ts, std::string profile) {
    return answer_of(verify_backup_impl(window, target, ts, profile));
  };
  c.verify_backup_parallel = [](WindowHandle window, std::string target, std::string ts,
                                std::string profile) {
    return answer_of(verify_backup_parallel_impl(window, target, ts, profile));
  };

  c.open_privacy_settings = [] { return answer_of(open_privacy_settings()); };
  // The return type is spelled out because the two returns have different types, which a lambda
  // cannot deduce. A null handle gives an error answer and is never dereferenced.
  c.show_help_window = [](std::shared_ptr<AppHandle> app) -> Answer {
    if (!app) return fail_text("no application handle");
    return answer_of(show_help_window(*app));
  };
  c.restart_app = [](std::shared_ptr<AppHandle> app) -> Answer {
    if (!app) return fail_text("no application handle");
    return answer_of(restart_app(*app));
  };
  // The state is already turned into JSON by its own function, so it is wrapped directly and skips
  // answer_of.
  c.get_window_state = [] { return Answer(window_state_json(get_window_state())); };
  // The position is signed, unlike the size, because a window on a display left of or above the
  // main one can have negative coordinates.
  c.save_window_state = [](uint32_t width, uint32_t height, int32_t x, int32_t y) {
    return answer_of(save_window_state(width, height, x, y));
  };
  return c;
}

}  // namespace

// The table is built on the first call, which the language makes safe across threads, and is then
// shared as const. The reference stays good until static objects are destroyed at exit.
const Commands& production_commands() {
  static const Commands commands = make_production();
  return commands;
}

// Joins the production table and pool with one call and returns what dispatch_with reports. The
// call is moved on, so its contents belong to dispatch_with from here.
bool dispatch(Call call) {
  return dispatch_with(production_commands(), production_pool(), std::move(call));
}

}  // namespace tessary::app
