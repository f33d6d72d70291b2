// Verification of stored backups: every archive of one backup is hashed again and compared with the
// digest its metadata recorded, one by one (verify_backup_impl) or four at a time (the parallel one),
// and a passed run leaves a verification receipt. restore::verify_item is the check of a single
// archive that the backup engine and restore use.
//
// Threads: both verifications run on their caller's thread under the operation guard; the parallel one
// starts up to four worker threads per batch and joins every thread it started before it returns, on
// every path (failure and cancellation included). Events may be emitted from the caller's thread only.
//
// On disk: nothing is written but the receipt. begin removes the old one before any archive is read; a
// new one is written only after a run in which every archive matched and nothing changed meanwhile.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "platform/fd.h"
#include "services/window.h"
#include "store/metadata.h"

namespace tessary {

struct VerifyResult {
  bool success = false;
  uint64_t total_files = 0;
  uint64_t verified_files = 0;
  std::vector<std::string> failed_files;
  std::string message;

  // success, total_files, verified_files, failed_files, message.
  [[nodiscard]] Json to_json() const;
  bool operator==(const VerifyResult&) const = default;
};

// The sequential verification, with progress session and heartbeat on the calling thread.
[[nodiscard]] Result<VerifyResult> verify_backup_impl(const WindowHandle& window,
                                                      std::string_view target_path,
                                                      std::string_view timestamp,
                                                      std::string_view profile_id);

// Batches of four archives hashed at once; no progress session.
[[nodiscard]] Result<VerifyResult> verify_backup_parallel_impl(const WindowHandle& window,
                                                               std::string_view target_path,
                                                               std::string_view timestamp,
                                                               std::string_view profile_id);

namespace restore {

// The full check of one recorded archive in backup_dir: name, digest form, file type (no link
// followed), size, then the digest itself.
[[nodiscard]] Status verify_item(const std::string& backup_dir, const BackupItem& item);
// The same, handing out the checked archive file still open, so that later reads see what was checked.
[[nodiscard]] Result<platform::UniqueFd> open_verified_item(const std::string& backup_dir,
                                                            const BackupItem& item);

// verify_item of one archive, its digest computed ahead on a thread of its own while the caller does
// other work. take() makes the checks of verify_item itself, in their order and with their texts, and
// uses the digest computed ahead only for the same file as it finds then, unchanged since
// (platform::same_state; the file hashed ahead is held open, so its inode number stays its own); any
// other outcome ahead (a failure, a cancellation, another file at the path, a write) is hashed again
// there and then. No thread when the archive's device is throttled: take() is verify_item. The destructor
// stops the digest and joins the thread.
class VerifyAhead {
 public:
  VerifyAhead(std::string backup_dir, BackupItem item);
  ~VerifyAhead();
  VerifyAhead(const VerifyAhead&) = delete;
  VerifyAhead& operator=(const VerifyAhead&) = delete;

  [[nodiscard]] Status take();
  [[nodiscard]] const BackupItem& item() const { return item_; }

 private:
  void stop();

  std::string backup_dir_;
  BackupItem item_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Written by the thread, read after the join.
  struct stat hashed_ {};
  std::optional<std::string> digest_;
  platform::UniqueFd held_;  // the file digest_ is of, until the object ends
};

}  // namespace restore
}  // namespace tessary
