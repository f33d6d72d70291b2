// Pieces shared by the restore's entry points: the kinds of item texts, targets, events and paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive/apple_archive.h"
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
// The target is a path of its own rather than one below home: an absolute item, or a "~/" text whose rest
// is absolute ("~//tmp/x" goes to "/tmp/x").
[[nodiscard]] bool absolute_target(std::string_view item);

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
[[nodiscard]] std::vector<std::string> entry_paths(const apple_archive::ArchiveIndex& index);

// A selected item whose archive passed the pre-flight, still open and with its listing, so that the
// restore extracts from the file that was checked.
struct CheckedItem {
  BackupItem item;
  platform::UniqueFd archive;
  apple_archive::ArchiveIndex index;
};

// The pre-flight, keeping each checked archive open and listed.
[[nodiscard]] Result<std::vector<CheckedItem>> preflight_checked(const std::string& backup_dir,
                                                                 const BackupMetadata& metadata,
                                                                 const std::vector<std::string>& items);

// Sets the three counts from the lists.
RestoreResult& finish(RestoreResult& result);

// realpath(path), or the error's text.
[[nodiscard]] Result<std::string> canonical(const std::string& path);

// The user's home folder, or "Home directory not found".
[[nodiscard]] Result<std::string> home_folder();

}  // namespace tessary::restore
