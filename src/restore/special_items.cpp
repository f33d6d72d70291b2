/*
 * Unpacks an archive into a temporary Staging folder and merges the expected parts of it into a
 * home folder. Both entry points go through extracted(), look up known names with own_status() and
 * pass what they find to copy_then_merge with the caller's overwrite choice. The Homebrew restore
 * stops at the first usable root, while the Safari restore walks a table and adds up the counts.
 */
#include "restore/special_items.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <optional>
#include <utility>

#include "archive/apple_archive.h"
#include "common/c_path.h"
#include "common/path.h"
#include "restore/staging.h"

namespace tessary {

namespace {

struct SafariRow {
  const char* entry;
  const char* place;  // relative to the home folder
};

constexpr std::array<SafariRow, 8> kSafariRows = {{
    {"Bookmarks.plist", "Library/Safari/Bookmarks.plist"},
    {"ReadingListArchives", "Library/Safari/ReadingListArchives"},
    {"Extensions", "Library/Safari/Extensions"},
    {"TopSites.plist", "Library/Safari/TopSites.plist"},
    {"LastSession.plist", "Library/Safari/LastSession.plist"},
    {"Preferences", "Library/Containers/com.apple.Safari/Data/Library/Preferences"},
    {"com.apple.Safari.plist", "Library/Preferences/com.apple.Safari.plist"},
    {"Favicon Cache", "Library/Safari/Favicon Cache"},
}};

// The entry's own status; none when it does not exist.
Result<std::optional<struct stat>> own_status(const std::string& path) {
  if (auto ok = check_c_path(path); !ok) return fail_text(ok.error().text);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return st;
  // A missing entry is an answer and not an error: the Result succeeds with an empty optional, so
  // callers test the Result first and the optional second.
  if (errno == ENOENT) return std::optional<struct stat>{};
  return fail_text(IoError::last().text);
}

// The returned Staging owns the folder, so the caller must hold it until merging is done. If
// extraction fails, the local one removes the folder on the way out.
Result<restore::Staging> extracted(const std::string& backup_dir, const std::string& archive) {
  auto folder = TRY(restore::Staging::temp());
  TRY_VOID(apple_archive::extract(paths::join(backup_dir, archive), folder.path(), std::nullopt));
  return folder;
}

}  // namespace

Result<restore::MergeCounts> restore_homebrew_cache(const std::string& backup_dir, const std::string& archive,
                                                    const std::string& home, bool overwrite) {
  auto folder = TRY(extracted(backup_dir, archive));
  // Homebrew is tried first and wins if both folders exist. The status is the entry's own, so a
  // symlink under either name is not a directory and is passed over, as is a name whose lookup
  // fails.
  for (const char* name : {"Homebrew", "cache"}) {
    const std::string root = paths::join(folder.path(), name);
    auto st = own_status(root);
    if (!st || !*st || !S_ISDIR((*st)->st_mode)) continue;
    return restore::copy_then_merge(root, paths::join(home, "Library/Caches/Homebrew"), overwrite);
  }
  return fail_text("Homebrew cache root not found");
}

Result<restore::MergeCounts> restore_safari_settings(const std::string& backup_dir,
                                                     const std::string& archive, const std::string& home,
                                                     bool overwrite) {
  auto folder = TRY(extracted(backup_dir, archive));
  const std::string root = paths::join(folder.path(), "safari_backup");
  auto root_st = TRY(own_status(root));
  if (!root_st) return fail_text(IoError::from_errno(ENOENT).text);
  if (!S_ISDIR(root_st->st_mode)) return fail_text("Safari archive root must be a directory");

  restore::MergeCounts sum;
  bool found = false;
  for (const auto& row : kSafariRows) {
    const std::string entry = paths::join(root, row.entry);
    auto st = TRY(own_status(entry));
    if (!st) continue;
    // The test covers the entry itself, not links deeper inside a folder such as Extensions.
    if (S_ISLNK(st->st_mode)) return fail_text(fmt::format("Safari item is a symlink: {}", row.entry));
    sum += TRY(restore::copy_then_merge(entry, paths::join(home, row.place), overwrite));
    found = true;
  }
  // The flag tells an archive with none of the table's entries from one whose merges counted
  // nothing.
  if (!found) return fail_text("No Safari settings found in archive");
  return sum;
}

}  // namespace tessary
