/*
 * Unpacks one file or folder archive of a backup into a new folder under a chosen destination and
 * reports what landed there. test_restore_item_impl takes the operation guard, attaches progress
 * and finds the backup folder; test_restore_to then checks the item, extracts it and counts the
 * result. The new folder belongs to a Staging until the end, so an error on the way removes it,
 * while success leaves it on disk.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/apple_archive.h"
#include "common/path.h"
#include "common/text.h"
#include "platform/fd.h"
#include "restore/restore.h"
#include "restore/restore_internal.h"
#include "restore/staging.h"
#include "services/backup_progress.h"
#include "services/operation_guard.h"

namespace tessary {

Json to_json(const TestRestoreResult& r) {
  Json j = Json::object();
  j["item_path"] = r.item_path;
  j["archive"] = r.archive;
  j["dest_dir"] = r.dest_dir;
  j["extracted_path"] = r.extracted_path;
  j["bytes_extracted"] = r.bytes_extracted;
  j["file_count"] = r.file_count;
  return j;
}

namespace restore {

namespace {

struct Tally {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Counts the regular files below the open folder dir, never following links.
Status count_files(int dir, Tally& tally) {
  // Counting goes by name and st_size: files of 3 and 5 bytes plus a symlink give files 2 and
  // bytes 8, and a file with two hard links in the tree counts twice. A failed lookup or open ends
  // the count with an error, not a partial total.
  for (const auto& name : TRY(list_dir(dir))) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_text(IoError::last().text);
    if (S_ISREG(st.st_mode)) {
      tally.files += 1;
      tally.bytes += static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return fail_text(IoError::last().text);
      // Closes the subfolder once it is counted, so the open descriptors grow with the depth of
      // the tree and not with its number of folders.
      platform::UniqueFd guard(sub);
      TRY_VOID(count_files(sub, tally));
    }
  }
  return {};
}

}  // namespace

Result<TestRestoreResult> test_restore_to(const std::string& backup_dir, const std::string& item_path,
                                          const std::string& dest_dir) {
  auto metadata = TRY(load_backup_metadata(metadata_path(backup_dir)));
  if (!is_path_kind(item_kind(item_path)))
    return fail_text("Select a file/directory archive for Test-Restore");
  // Comes before the destination is touched. checked and item refer into selected, which must
  // therefore live through the extraction, since that uses the archive handle and index held
  // there.
  auto selected = TRY(preflight_checked(backup_dir, metadata, {item_path}));
  const CheckedItem& checked = selected.front();
  const BackupItem& item = checked.item;

  auto dest = TRY(canonical(dest_dir));
  struct stat st;
  if (::stat(dest.c_str(), &st) != 0) return fail_text(IoError::last().text);
  if (!S_ISDIR(st.st_mode)) return fail_text("Destination is not a directory");
  auto backup = TRY(canonical(backup_dir));
  // Both sides went through canonical() first, so the prefix test does not depend on how the
  // caller spelled the paths.
  if (paths::starts_with(dest, backup)) return fail_text("Destination must be outside the backup");

  auto folder = TRY(Staging::create(dest, "test-restore"));
  TRY_VOID(apple_archive::extract(checked.archive.get(), paths::join(backup_dir, item.archive), folder.path(),
                                  std::nullopt, &checked.index));
  Tally tally;
  {
    int fd = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_text(IoError::last().text);
    platform::UniqueFd guard(fd);
    TRY_VOID(count_files(fd, tally));
  }
  TestRestoreResult result;
  result.item_path = item_path;
  result.archive = item.archive;
  result.dest_dir = text::lossy_utf8(dest);
  // From keep() on, the folder is no longer removed on return. A step that can fail belongs before
  // this line, or its error would leave the folder behind.
  result.extracted_path = text::lossy_utf8(std::move(folder).keep());
  result.bytes_extracted = tally.bytes;
  result.file_count = tally.files;
  return result;
}

}  // namespace restore

Result<TestRestoreResult> test_restore_item_impl(const std::string& target_path, const std::string& timestamp,
                                                 const std::string& item_path, const std::string& dest_dir,
                                                 WindowHandle window, const std::string& profile_id) {
  // Taken first and, since locals are destroyed in reverse order, released last, after the
  // progress reporting has ended.
  auto guard = TRY(restore::OperationGuard::acquire_with_backup_mode(false));
  auto progress = backup::BackupProgress::attach(window);
  auto backup_dir = TRY(restore::profile_backup_dir(target_path, timestamp, profile_id));
  auto result = TRY(restore::test_restore_to(backup_dir, item_path, dest_dir));
  restore::emit(window, "restore-log",
                Json(fmt::format("Test-Restore verified and extracted: {}", result.extracted_path)));
  restore::emit_progress(window, "Test-Restore completed", 100);
  return result;
}

}  // namespace tessary
