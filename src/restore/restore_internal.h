// Pieces shared by the restore's entry points: the kinds of item texts, targets, events and paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "restore/restore.h"
#include "services/window.h"

namespace tessary::restore {

enum class ItemKind {
  MasApps,
  HomebrewCache,
  SafariSettings,
  HomebrewPackages,
  VscodeExtensions,
  HomeRelative,  // "~/..."
  WholeHome,     // "~"
  Absolute,
  Relative,
};

[[nodiscard]] ItemKind item_kind(std::string_view item);
// The item is a file-system path, not one of the five special names.
[[nodiscard]] bool is_path_kind(ItemKind kind);
// Where a path item goes: below home, or at its absolute path.
[[nodiscard]] std::string item_target(std::string_view item, const std::string& home);

// <root>/data/<timestamp> and its metadata.json.
[[nodiscard]] std::string backup_dir_of(const std::string& root, const std::string& timestamp);
[[nodiscard]] std::string metadata_path(const std::string& backup_dir);

// The checked timestamp's backup folder in the profile's root, whose metadata loads and belongs to the
// profile.
[[nodiscard]] Result<std::string> profile_backup_dir(const std::string& target_path,
                                                     const std::string& timestamp,
                                                     const std::string& profile_id);

// The names in an open folder, in listing order, or the error's text.
[[nodiscard]] Result<std::vector<std::string>> list_dir(int dir);

// Events to a window that may be null; emission failures are the sink's business.
void emit(const WindowHandle& window, std::string_view event, const Json& payload);
// "restore-progress" with {"message", "progress"}.
void emit_progress(const WindowHandle& window, std::string message, int progress);

// The entry paths of an archive, in sorted order.
[[nodiscard]] Result<std::vector<std::string>> archive_entries(const std::string& archive);

// Sets the three counts from the lists.
RestoreResult& finish(RestoreResult& result);

// realpath(path), or the error's text.
[[nodiscard]] Result<std::string> canonical(const std::string& path);

// The user's home folder, or "Home directory not found".
[[nodiscard]] Result<std::string> home_folder();

}  // namespace tessary::restore
