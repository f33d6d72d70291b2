/*
 * Classifies the texts of selected backup items, checks all their archives, and then restores the
 * items one after another. preflight_checked turns the selection into open, listed archives;
 * restore_selected passes each one to restore_one, which chooses the installer or merge for its
 * kind. Failures travel on two levels: a Fatal ends the call, while an ordinary item error becomes
 * a line in the result and the loop goes on. The pre-flight and the restore derive an archive's
 * root by the same helpers, so they accept the same layouts. The command entry point wraps this in
 * the guard, progress reporting and throttle.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "archive/apple_archive.h"
#include "archive/verify.h"
#include "common/c_path.h"
#include "common/path.h"
#include "common/text.h"
#include "inventory/parsers.h"
#include "inventory/reinstall.h"
#include "platform/home_dir.h"
#include "restore/merge.h"
#include "restore/restore.h"
#include "restore/restore_internal.h"
#include "restore/special_items.h"
#include "services/backup_progress.h"
#include "services/cancel.h"
#include "services/operation_guard.h"
#include "services/path_checks.h"
#include "services/throttle.h"
#include "store/layout.h"
#include "store/profiles.h"

namespace tessary {

// The counts are written as stored, not derived from the lists here, so finish must have run on
// the result first.
Json to_json(const RestoreResult& r) {
  Json j = Json::object();
  j["restored_count"] = r.restored_count;
  j["skipped_count"] = r.skipped_count;
  j["error_count"] = r.error_count;
  j["restored"] = r.restored;
  j["skipped"] = r.skipped;
  j["errors"] = r.errors;
  return j;
}

namespace restore {

// The order of the tests decides. The five special names win over a relative path of the same
// spelling, "~/" alone is HomeRelative rather than WholeHome, and "~x" falls through to Relative,
// a name below home.
ItemKind item_kind(std::string_view item) {
  if (item == "mas-apps") return ItemKind::MasApps;
  if (item == "homebrew-cache") return ItemKind::HomebrewCache;
  if (item == "safari-settings") return ItemKind::SafariSettings;
  if (item == "homebrew-packages") return ItemKind::HomebrewPackages;
  if (item == "vscode-extensions") return ItemKind::VscodeExtensions;
  if (item.starts_with("~/")) return ItemKind::HomeRelative;
  if (item == "~") return ItemKind::WholeHome;
  if (paths::is_absolute(item)) return ItemKind::Absolute;
  return ItemKind::Relative;
}

bool is_path_kind(ItemKind kind) {
  return kind == ItemKind::HomeRelative || kind == ItemKind::WholeHome || kind == ItemKind::Absolute ||
         kind == ItemKind::Relative;
}

std::string item_target(std::string_view item, const std::string& home) {
  // A relative item has no "~" to expand: with home "/home/a", "Documents" becomes
  // "/home/a/Documents".
  if (item_kind(item) == ItemKind::Relative) return paths::join(home, item);
  return platform::expand_home(item, home);
}

bool absolute_target(std::string_view item) {
  const ItemKind kind = item_kind(item);
  // HomeRelative guarantees the two characters that substr(2) skips.
  return kind == ItemKind::Absolute || (kind == ItemKind::HomeRelative && paths::is_absolute(item.substr(2)));
}

std::string backup_dir_of(const std::string& root, const std::string& timestamp) {
  return paths::join(paths::join(root, "data"), timestamp);
}

std::string metadata_path(const std::string& backup_dir) {
  return paths::join(backup_dir, "metadata.json");
}

Result<std::string> profile_backup_dir(const std::string& target_path, const std::string& timestamp,
                                       const std::string& profile_id) {
  // The timestamp comes from the caller and becomes a path component below, so it is checked
  // before any path is built from it.
  TRY_VOID(validate_component(timestamp));
  auto root = TRY(profile_root(target_path, profile_id));
  std::string backup_dir = backup_dir_of(root, timestamp);
  // Loaded here only to compare the profile; restore_selected and quick_restore load the metadata
  // again from the returned folder.
  auto metadata = TRY(load_backup_metadata(metadata_path(backup_dir)));
  TRY_VOID(validate_backup_profile(metadata, profile_id));
  return backup_dir;
}

void emit(const WindowHandle& window, std::string_view event, const Json& payload) {
  if (window) window->emit(event, payload);
}

void emit_progress(const WindowHandle& window, std::string message, int progress) {
  Json payload = Json::object();
  payload["message"] = std::move(message);
  payload["progress"] = progress;
  emit(window, "restore-progress", payload);
}

// The order is the index's own. whole_home_root expects sorted names and path_item_root looks at
// the first one, so both depend on it.
std::vector<std::string> entry_paths(const apple_archive::ArchiveIndex& index) {
  std::vector<std::string> out;
  out.reserve(index.size());
  for (const auto& [path, entry] : index) out.push_back(path);
  return out;
}

Result<std::vector<std::string>> archive_entries(const std::string& archive) {
  return entry_paths(TRY(apple_archive::inspect(archive)));
}

// The counts are numbers of lines, not of files: one item with 40 skipped entries adds 1 to
// skipped_count. Calling it again after adding lines is fine, since each count is replaced.
RestoreResult& finish(RestoreResult& r) {
  r.restored_count = r.restored.size();
  r.skipped_count = r.skipped.size();
  r.error_count = r.errors.size();
  return r;
}

Result<std::string> canonical(const std::string& path) {
  // realpath reads only up to the first NUL byte, so the string is checked before c_str() hands it
  // over.
  if (auto ok = check_c_path(path); !ok) return fail_text(ok.error().text);
  // With a null buffer realpath allocates the result, which has to be freed after copying. It
  // fails for a path that does not exist.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return fail_text(IoError::last().text);
  std::string out(real);
  ::free(real);
  return out;
}

Result<std::string> home_folder() {
  auto home = platform::find_home_dir();
  if (!home) return fail_text("Home directory not found");
  return *home;
}

namespace {

// "tessary-snapshot-{pid}-{nanoseconds}-{sequence}": the private view folder of a backup run.
bool view_folder_name(std::string_view name) {
  constexpr std::string_view kPrefix = "tessary-snapshot-";
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  int numbers = 0;
  // The bound is <= so that an empty last part is still examined. "12-345-6" gives the parts 12,
  // 345 and 6, then at is 9, past the size of 8, and numbers is 3. "12-345-" reaches at == 7 with
  // an empty part and is refused.
  for (size_t at = 0; at <= name.size(); ++numbers) {
    const size_t end = std::min(name.find('-', at), name.size());
    const std::string_view part = name.substr(at, end - at);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    at = end + 1;
  }
  return numbers == 3;
}

// The folder at path is the root of a mounted file system (links not followed).
bool mount_root(const std::string& path) {
  struct statx stx {};
  // A path that is missing or cannot be examined counts as no mount root, so the caller takes the
  // ordinary route of staging beside the target.
  if (!check_c_path(path) ||
      ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &stx) != 0)
    return false;
  // The mask tells whether the attribute is reported at all; a clear bit in stx_attributes means
  // something only when the mask bit is set. Where it is not reported the answer is false.
  return S_ISDIR(stx.stx_mode) && (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The root entry of a file or folder item's archive: the item's own last component. Backups of a
// volume's root made before that rule named it after the run's view folder; such a root is accepted too
// and restored under the item's name.
Result<std::string> path_item_root(std::span<const std::string> entries, const std::string& name) {
  // This result is kept because its error is the one reported if the fallback fails too: the
  // message then speaks of the item's own name, not of a view folder.
  auto named = require_root(entries, name);
  if (named) return name;
  // Only the first entry is taken apart to find a candidate such as "tessary-snapshot-12-345-6";
  // require_root then has to confirm it against all entries. An empty listing gives no candidate.
  auto parts = entries.empty() ? std::vector<paths::Component>{} : paths::components(entries.front());
  if (!parts.empty() && parts.front().kind == paths::ComponentKind::Normal &&
      view_folder_name(parts.front().text) && require_root(entries, parts.front().text))
    return std::string(parts.front().text);
  return fail_text(named.error());
}

// Runs the parser on the inventory and drops its value; only a failure matters. Found during the
// pre-flight, an unreadable list stops the call before any item has been restored.
template <typename Parse>
Status inventory_parses(const std::string& archive, std::string_view file, Parse parse) {
  auto text = TRY(read_inventory(archive, file));
  TRY(parse(text));
  return {};
}

// Tests that the archive has the shape its kind needs. The roots found here are not kept:
// restore_path_item derives them again from the same listing.
Status check_archive(const BackupItem& item, const std::string& archive,
                     const apple_archive::ArchiveIndex& index) {
  auto entries = entry_paths(index);
  switch (item_kind(item.path)) {
    case ItemKind::WholeHome:
      TRY(whole_home_root(entries));
      return {};
    case ItemKind::MasApps:
      return inventory_parses(archive, "mas_apps.txt", mas_ids);
    case ItemKind::HomebrewPackages:
      return inventory_parses(archive, "homebrew_packages.txt", brew_entries);
    case ItemKind::VscodeExtensions:
      return inventory_parses(archive, "vscode_extensions.txt", extension_ids);
    case ItemKind::HomebrewCache: {
      static const std::array<std::string, 2> names = {"Homebrew", "cache"};
      TRY(special_root(std::span<const std::string>(entries), names));
      return {};
    }
    case ItemKind::SafariSettings: {
      static const std::array<std::string, 1> names = {"safari_backup"};
      TRY(special_root(std::span<const std::string>(entries), names));
      return {};
    }
    // HomeRelative, Absolute and Relative items arrive here. Their root is tied to the last
    // component of the item text, so a text without one cannot be checked and is refused.
    default: {
      auto name = paths::file_name(item.path);
      if (!name) return fail_text("Invalid restore path");
      TRY(path_item_root(std::span<const std::string>(entries), *name));
      return {};
    }
  }
}

// A failure of the whole call, as opposed to one of the item.
struct Fatal {
  // Becomes the error of restore_selected itself, so the lines gathered for earlier items are not
  // returned.
  std::string text;
};

using ItemOutcome = std::expected<Result<MergeCounts>, Fatal>;

// Restores a file or folder item. The outer error (Fatal) ends the whole call; the inner Result
// carries this item's counts or its own error, after which the loop continues.
ItemOutcome restore_path_item(const std::string& backup_dir, const CheckedItem& checked, bool overwrite,
                              const std::string& home, const WindowHandle& window) {
  const BackupItem& item = checked.item;
  const std::string archive = paths::join(backup_dir, item.archive);
  const ListedArchive listed{archive, checked.archive.get(), checked.index};
  const std::string target = item_target(item.path, home);
  // The backup folder is common to all items, so failing to resolve it is fatal rather than an
  // item error.
  auto backup = canonical(backup_dir);
  if (!backup) return std::unexpected(Fatal{backup.error()});
  // The target may not exist yet, and canonical would fail on it.
  auto resolved = resolve_existing_ancestor(target);
  if (!resolved) return std::unexpected(Fatal{resolved.error()});
  // Tested both ways: a target inside the backup would write into it, and a target that contains
  // the backup, say "/mnt/b" for a backup in "/mnt/b/data/t", could replace parts of it during the
  // merge. Both sides are resolved first so that a link does not hide the overlap.
  if (paths::starts_with(*resolved, *backup) || paths::starts_with(*backup, *resolved))
    return Result<MergeCounts>(fail_text("Restore target overlaps backup"));
  // The home folder is handled before the name check below because its archive's root is found
  // from the listing and need not match the target's name.
  if (item_kind(item.path) == ItemKind::WholeHome) {
    auto root = whole_home_root(entry_paths(checked.index));
    if (!root) return std::unexpected(Fatal{root.error()});
    return staged_restore_home(listed, home, overwrite, *root);
  }
  auto name = paths::file_name(target);
  if (!name) return Result<MergeCounts>(fail_text("Cannot restore filesystem root"));
  // An absolute target comes from the backup's own record: say where it goes before writing there.
  if (absolute_target(item.path))
    emit(window, "restore-log",
         Json(fmt::format("Restoring to absolute path: {}", text::lossy_utf8(target))));
  // The root may differ from the name when the archive carries a view folder's name. It tells the
  // merge what to take from the staging folder; the target still decides where that goes.
  auto root = path_item_root(std::span<const std::string>(entry_paths(checked.index)), *name);
  if (!root) return Result<MergeCounts>(fail_text(root.error()));
  // A volume's root is staged inside it and merged child by child, as the home folder is: beside it, the
  // staging folder would lie on another file system.
  if (mount_root(target)) return staged_restore_home(listed, target, overwrite, *root);
  return staged_restore_named(listed, target, overwrite, *root);
}

Result<MergeCounts> from_installed(Result<uint64_t> installed) {
  if (!installed) return fail_text(installed.error());
  // Nothing installed counts as one skipped entry: 3 becomes {3, 0} and 0 becomes {0, 1}.
  return MergeCounts{*installed, *installed == 0 ? 1u : 0u};
}

// The special kinds can only fail as items, since their results become the inner Result; a Fatal
// comes from restore_path_item alone.
ItemOutcome restore_one(const std::string& backup_dir, const CheckedItem& checked, bool overwrite,
                        const std::string& home, const WindowHandle& window) {
  const BackupItem& item = checked.item;
  switch (item_kind(item.path)) {
    case ItemKind::MasApps:
      return from_installed(restore_mas_apps(backup_dir, item.archive, overwrite, window));
    case ItemKind::HomebrewPackages:
      return from_installed(restore_homebrew_packages(backup_dir, item.archive, overwrite, window));
    case ItemKind::VscodeExtensions:
      return from_installed(restore_vscode_extensions(backup_dir, item.archive, overwrite));
    case ItemKind::HomebrewCache:
      return restore_homebrew_cache(backup_dir, item.archive, home, overwrite);
    case ItemKind::SafariSettings:
      return restore_safari_settings(backup_dir, item.archive, home, overwrite);
    default:
      return restore_path_item(backup_dir, checked, overwrite, home, window);
  }
}

}  // namespace

// The first failure returns and closes the archives opened so far. On success each selected item
// holds one open descriptor until its turn in the restore loop is over.
Result<std::vector<CheckedItem>> preflight_checked(const std::string& backup_dir,
                                                   const BackupMetadata& metadata,
                                                   const std::vector<std::string>& items) {
  TRY_VOID(validate_backup_metadata(metadata));
  if (items.empty()) return fail_text("No restore items selected");
  std::vector<CheckedItem> selected;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& text = items[i];
    // Compares with the earlier texts only, so the second occurrence is the one that fails. The
    // match is by exact text, as is the lookup in the metadata.
    for (size_t j = 0; j < i; ++j)
      if (items[j] == text) return fail_text("Duplicate restore selection");
    auto found = std::find_if(metadata.items.begin(), metadata.items.end(),
                              [&](const BackupItem& b) { return b.path == text; });
    if (found == metadata.items.end()) return fail_text(fmt::format("Not in backup: {}", text));
    const std::string archive = paths::join(backup_dir, found->archive);
    // The archive is listed while its digest is checked; the listing counts for the file checked.
    apple_archive::InspectAhead listing(archive);
    auto fd = TRY(open_verified_item(backup_dir, *found));
    // Taking the listing with the verified descriptor ties it to the file whose digest was
    // checked, not merely to the path.
    auto index = TRY(listing.take(fd.get()));
    TRY_VOID(check_archive(*found, archive, index));
    selected.push_back(CheckedItem{*found, std::move(fd), std::move(index)});
  }
  return selected;
}

// The descriptors and listings end with this call and only the records are returned. A later
// restore_selected therefore runs its own pre-flight instead of relying on this one.
Result<std::vector<BackupItem>> preflight_restore(const std::string& backup_dir,
                                                  const BackupMetadata& metadata,
                                                  const std::vector<std::string>& items) {
  auto checked = TRY(preflight_checked(backup_dir, metadata, items));
  std::vector<BackupItem> selected;
  selected.reserve(checked.size());
  for (auto& c : checked) selected.push_back(std::move(c.item));
  return selected;
}

Result<RestoreResult> restore_selected(const std::string& backup_dir, const std::vector<std::string>& items,
                                       bool overwrite, const std::string& home, WindowHandle window) {
  auto metadata = TRY(load_backup_metadata(metadata_path(backup_dir)));
  // Must stay ahead of the loop: it opens and checks the whole selection while nothing has been
  // changed yet.
  auto selected = TRY(preflight_checked(backup_dir, metadata, items));
  RestoreResult result;
  const size_t n = selected.size();
  for (size_t i = 0; i < n; ++i) {
    // Each item's archive closes and its listing goes once the item is done.
    const CheckedItem checked = std::move(selected[i]);
    const BackupItem& item = checked.item;
    // Cancellation is looked at before each item starts. It ends the call with an error, so the
    // result gathered so far is dropped although merged items stay in place.
    if (any_cancelled()) return fail_text(kVorgangAbgebrochen);
    // Three items report 0, 33 and 66; 100 is sent only after the loop. n is not zero here because
    // the pre-flight refuses an empty selection.
    emit_progress(window, fmt::format("Restoring {}", item.path), static_cast<int>(i * 100 / n));
    auto outcome = restore_one(backup_dir, checked, overwrite, home, window);
    if (!outcome) return fail_text(std::move(outcome.error().text));
    if (!*outcome) {
      result.errors.push_back(fmt::format("{}: {}", item.path, outcome->error()));
      continue;
    }
    // The first * opens the Fatal layer and the second the item's own Result; both were tested
    // above.
    const MergeCounts counts = **outcome;
    // An item can appear in both lists: 2 restored and 1 skipped adds a line to each. With nothing
    // restored a skipped line is written even for 0 skipped entries, so no completed item goes
    // unmentioned.
    if (counts.restored > 0) result.restored.push_back(item.path);
    if (counts.restored == 0 || counts.skipped > 0)
      result.skipped.push_back(fmt::format("{}: {} existing entries skipped", item.path, counts.skipped));
    // Problems leave the merge valid, so they are added as errors while the item keeps its
    // restored line.
    for (const auto& problem : counts.problems)
      result.errors.push_back(fmt::format("{}: {}", item.path, problem));
  }
  emit_progress(window, result.errors.empty() ? "Restore completed" : "Restore completed with errors", 100);
  return finish(result);
}

}  // namespace restore

Result<RestoreResult> restore_items_impl(const std::string& target_path, const std::string& timestamp,
                                         const std::vector<std::string>& items, bool overwrite,
                                         WindowHandle window, const std::string& profile_id) {
  // Released in reverse order: throttle, progress reporting, guard.
  auto guard = TRY(restore::OperationGuard::acquire_with_backup_mode(false));
  // The guard comes before this, so a refused call neither attaches progress reporting nor
  // activates the throttle.
  auto progress = backup::BackupProgress::attach(window);
  auto config = TRY(load_config());
  // Bound to a local although it is not used again: it has to live until restore_selected has
  // returned.
  auto throttled = TRY(throttle::activate(throttle_settings(config), target_path));
  // Asked only after activation, and no line is logged when there is no description.
  if (auto text = throttle::describe())
    restore::emit(window, "restore-log", Json(fmt::format("\U0001F321\uFE0F {}", *text)));
  auto backup_dir = TRY(restore::profile_backup_dir(target_path, timestamp, profile_id));
  auto home = TRY(restore::home_folder());
  return restore::restore_selected(backup_dir, items, overwrite, home, window);
}

}  // namespace tessary
