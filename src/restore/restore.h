// Restore: selected items of one backup come back into the home folder (items recorded as "~/..." or
// relative) or at their absolute paths; the three inventories are reinstalled; the Homebrew cache and the
// Safari settings are merged back. The whole selection is checked first (metadata, every archive's size,
// SHA-256, listing and root) and nothing changes before that check has passed; after it, one failing
// item does not stop the others. Every file-system item is extracted into a private staging folder on
// the target's volume and merged into what exists there (merge.h). The quick restore brings back a fixed
// set of essentials without overwriting; the test restore extracts one item into a chosen folder and
// keeps that folder as its result.
//
// Threads: each entry point runs on its caller's (blocking worker) thread; events go to the window from
// that thread. On disk: what was merged stays merged when a later item fails or the call is cancelled;
// staging folders are removed, also on failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "services/window.h"
#include "store/metadata.h"

namespace tessary {

struct RestoreResult {
  uint64_t restored_count = 0;
  uint64_t skipped_count = 0;
  uint64_t error_count = 0;
  std::vector<std::string> restored;  // item texts that restored or installed at least one entry
  std::vector<std::string> skipped;   // "{item}: {n} existing entries skipped"
  std::vector<std::string> errors;    // "{item}: {error}"

  bool operator==(const RestoreResult&) const = default;
};

struct TestRestoreResult {
  std::string item_path;
  std::string archive;
  std::string dest_dir;        // canonical
  std::string extracted_path;  // the kept "test-restore-..." folder inside dest_dir
  uint64_t bytes_extracted = 0;
  uint64_t file_count = 0;

  bool operator==(const TestRestoreResult&) const = default;
};

[[nodiscard]] Json to_json(const RestoreResult& result);
[[nodiscard]] Json to_json(const TestRestoreResult& result);

// The command restore_items: guard, progress reporting and throttle around restore::restore_selected.
[[nodiscard]] Result<RestoreResult> restore_items_impl(const std::string& target_path,
                                                       const std::string& timestamp,
                                                       const std::vector<std::string>& items, bool overwrite,
                                                       WindowHandle window, const std::string& profile_id);

// The command test_restore_item: guard and progress reporting around restore::test_restore_to, then the
// "restore-log" and "restore-progress" lines of success.
[[nodiscard]] Result<TestRestoreResult> test_restore_item_impl(
    const std::string& target_path, const std::string& timestamp, const std::string& item_path,
    const std::string& dest_dir, WindowHandle window, const std::string& profile_id);

// The command quick_restore_essentials: the guard (no progress reporting, no throttle) around
// restore::quick_restore.
[[nodiscard]] Result<RestoreResult> quick_restore_essentials_impl(const std::string& target_path,
                                                                  const std::string& timestamp,
                                                                  const std::string& profile_id,
                                                                  WindowHandle window);

namespace restore {

// Checks items against the backup's metadata and archives without changing anything; answers the
// selected records in selection order.
[[nodiscard]] Result<std::vector<BackupItem>> preflight_restore(const std::string& backup_dir,
                                                                const BackupMetadata& metadata,
                                                                const std::vector<std::string>& items);

// The item loop: pre-flight, then each item by its kind into home. window may be null (no events).
[[nodiscard]] Result<RestoreResult> restore_selected(const std::string& backup_dir,
                                                     const std::vector<std::string>& items, bool overwrite,
                                                     const std::string& home, WindowHandle window);

// The essential home items, then the essential Homebrew entries and the extensions, never overwriting.
[[nodiscard]] Result<RestoreResult> quick_restore(const std::string& backup_dir, const std::string& home,
                                                  WindowHandle window);

// Extracts one path item into a new "test-restore-..." folder in dest_dir and keeps it. No events.
[[nodiscard]] Result<TestRestoreResult> test_restore_to(const std::string& backup_dir,
                                                        const std::string& item_path,
                                                        const std::string& dest_dir);

}  // namespace restore
}  // namespace tessary
