// OperationGuard: the one lock that lets a single long disk operation run at a time. While it is held a
// keep-awake child (caffeinate -i -w <our pid>) stops idle sleep, and in backup mode the screen lock's
// password delay is raised to a day. The delay it replaced is first kept in a small record in
// ~/.tessary/, so a run that ends without putting it back (a crash) is mended at the next start by
// restore_pending_screen_lock_delay(). Release stops the keep-awake child, puts the delay back and only
// then frees the lock. Any thread may acquire; release blocks its thread while the tools run.
//
// The lock is the process's flag and, for other instances of the user, an exclusive flock on
// ~/.tessary/operation.lock (beside the screen-lock record, which is the user's too): one operation runs
// per user whatever the targets, and the lock ends with a process that is killed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/error.h"
#include "platform/fd.h"
#include "services/cancel.h"

namespace tessary::restore {

// The running keep-awake child.
struct SleepInhibitor {
  pid_t pid = -1;
};

// The password delay before it was raised; none when the key was not set.
struct ScreenLockDelay {
  std::optional<double> previous;
};

class OperationGuard {
 public:
  // Fails with "Another backup, restore or verification is already running" while a guard is held
  // here or in another process of the user; on success both cancellation flags are cleared. Every failure
  // leaves things as they were.
  [[nodiscard]] static Result<OperationGuard> acquire_with_backup_mode(bool backup_mode);

  OperationGuard(OperationGuard&& other) noexcept;
  OperationGuard& operator=(OperationGuard&&) = delete;
  OperationGuard(const OperationGuard&) = delete;
  ~OperationGuard();

  [[nodiscard]] pid_t keep_awake_pid() const { return sleep_.pid; }

 private:
  OperationGuard(platform::UniqueFd process_lock, SleepInhibitor sleep,
                 std::optional<ScreenLockDelay> screen_lock);
  bool held_ = true;
  platform::UniqueFd process_lock_;
  SleepInhibitor sleep_;
  std::optional<ScreenLockDelay> screen_lock_;
};

// Puts back the delay recorded by a run that did not restore it, and removes the record once the tool
// succeeded. Does nothing without a record or while a guard is held, here or in another process. For the
// application's start-up.
[[nodiscard]] Status restore_pending_screen_lock_delay();

// Where the record of the raised delay lives: <dir>/screen-lock-delay.json, dir ~/.tessary by default.
[[nodiscard]] std::string screen_lock_record_path();

// The file whose flock other processes see: <dir>/operation.lock.
[[nodiscard]] std::string operation_lock_path();

// Replaces the record's folder for its lifetime (tests).
class ScopedGuardStateDir {
 public:
  explicit ScopedGuardStateDir(std::string dir);
  ~ScopedGuardStateDir();
  ScopedGuardStateDir(const ScopedGuardStateDir&) = delete;
  ScopedGuardStateDir& operator=(const ScopedGuardStateDir&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace tessary::restore
