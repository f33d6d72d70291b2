// The throughput throttle: while one operation has activated it for its target, every read, copy, sync,
// removal and governed child process on the target's device draws from one shared token bucket, and
// syncs there may skip the full cache flush. Paths on other devices run free.
//
// Threads: any number of threads share the bucket (its mutex is held only for the arithmetic); syncs are
// serialised process-wide by SYNC_LOCK, throttled removals by DELETE_LOCK. Waits sleep in slices of at
// most 50 ms so that cancellation is noticed quickly; removals are never cancelled.
//
// On disk: copy_file leaves a partly written destination when it fails; remove_dir_all leaves what it
// could not remove.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/reader.h"
#include "platform/fd.h"
#include "services/clock.h"

namespace tessary::throttle {

// What a profile asks of the throttle.
struct Settings {
  bool throttle_enabled = false;
  uint32_t throttle_mb_per_s = 0;
  bool gentle_sync = false;
};

// Held around every durable sync of the program.
inline std::mutex SYNC_LOCK;
// Held around tree removals on the target's device.
inline std::mutex DELETE_LOCK;

// Bytes per second with a burst of at most half a second; tokens start at 0 and may go negative.
class Bucket {
 public:
  Bucket(uint64_t rate, clock::Instant now) : rate_(rate), last_(now) {}

  // Takes n bytes and returns how long the caller must wait before the next transfer.
  [[nodiscard]] clock::Duration debit(uint64_t n);
  // Refills only and returns the wait.
  [[nodiscard]] clock::Duration pending();

  [[nodiscard]] uint64_t rate() const { return rate_; }

 private:
  void refill_locked(clock::Instant now);
  [[nodiscard]] clock::Duration wait_locked() const;

  std::mutex mutex_;
  const uint64_t rate_;
  double tokens_ = 0;
  clock::Instant last_;
};

// A handle on the active bucket; cheap to copy.
class Limiter {
 public:
  Limiter(std::shared_ptr<Bucket> bucket, uint32_t mb_per_s)
      : bucket_(std::move(bucket)), mb_per_s_(mb_per_s) {}

  [[nodiscard]] clock::Duration debit(uint64_t n) const { return bucket_->debit(n); }
  [[nodiscard]] clock::Duration pending() const { return bucket_->pending(); }
  // Debits n bytes (before writing them) and waits until the bucket allows it; fails with
  // "Vorgang abgebrochen" when a cancellation flag is set meanwhile.
  [[nodiscard]] IoStatus acquire(uint64_t n) const;

  [[nodiscard]] uint32_t mb_per_s() const { return mb_per_s_; }

 private:
  std::shared_ptr<Bucket> bucket_;
  uint32_t mb_per_s_;
};

// The activation of one operation; ending an owning guard deactivates the throttle.
class Guard {
 public:
  Guard() = default;  // inert
  ~Guard();
  Guard(Guard&& o) noexcept : owning_(std::exchange(o.owning_, false)) {}
  Guard& operator=(Guard&& o) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  [[nodiscard]] bool owning() const { return owning_; }

 private:
  friend Result<Guard> activate_mount(uint64_t, uint32_t, bool);
  explicit Guard(bool owning) : owning_(owning) {}
  bool owning_ = false;
};

// Activates the throttle for the mount of target (its existing part) as settings ask: an inert guard
// when neither throttling nor gentle syncing is on. Fails with "Durchsatzbegrenzung muss zwischen 1 und
// 5000 MB/s liegen", the texts of resolve_existing_ancestor, "Speicherziel fehlt" or while active.
[[nodiscard]] Result<Guard> activate(const Settings& settings, std::string_view target);

// Activates the throttle for the mount with this mount id: a bucket of mb_per_s (none when 0) and gentle
// syncing. Fails with "Durchsatzbegrenzung ist bereits aktiv" while another activation is held.
[[nodiscard]] Result<Guard> activate_mount(uint64_t mount_id, uint32_t mb_per_s, bool gentle_sync);

// "Durchsatzbegrenzung aktiv: 80 MB/s · Laufwerks-Cache wird nicht erzwungen geleert", or the part that
// applies; none while inactive.
[[nodiscard]] std::optional<std::string> describe();

// A limiter when the throttle is active with a bucket and x (which must exist; links followed) lies on
// the target's mount.
[[nodiscard]] std::optional<Limiter> limiter_for(std::string_view x);

// True when gentle syncing is active and x lies on the target's mount.
[[nodiscard]] bool gentle_sync_for(std::string_view x);

// The "Vorgang abgebrochen" error of the throttle's waits.
[[nodiscard]] IoError cancelled_error();

// A file read through an optional limiter: each read is debited after it and waited off.
class ThrottledReader final : public Reader {
 public:
  ThrottledReader(platform::UniqueFd file, std::optional<Limiter> limiter)
      : file_(std::move(file)), limiter_(std::move(limiter)) {}

  [[nodiscard]] IoResult<size_t> read(std::span<char> buf) override;

 private:
  platform::UniqueFd file_;
  std::optional<Limiter> limiter_;
};

// Copies the contents and permission bits of source to destination (created or truncated); throttled
// when either side lies on the target. Returns the number of bytes copied.
[[nodiscard]] IoResult<uint64_t> copy_file(std::string_view source, std::string_view destination);

// The durable sync of an open file at path: fdatasync when gentle syncing applies to path, else the
// full flush (F_FULLFSYNC on macOS, fsync here). Serialised by SYNC_LOCK.
[[nodiscard]] IoStatus sync_file(int fd, std::string_view path);

// Removes x and everything below it without following any link (a link at x is removed as a link).
// Fails with "not found" when x does not exist. Throttled and serialised on the target's device.
[[nodiscard]] IoStatus remove_dir_all(std::string_view x);

// Paces a child process that writes the file output on the target: the runner calls tick every 20 ms,
// which debits the file's growth and stops the child's process group while the bucket is in debt.
// A governor never leaves a child stopped: ending a pause, or the governor, continues the group.
class ChildGovernor {
 public:
  // A governor when the folder of output lies on the throttled target; none otherwise.
  [[nodiscard]] static std::optional<ChildGovernor> create(std::string_view output);

  ~ChildGovernor();
  ChildGovernor(ChildGovernor&& o) noexcept;
  ChildGovernor& operator=(ChildGovernor&& o) noexcept;
  ChildGovernor(const ChildGovernor&) = delete;
  ChildGovernor& operator=(const ChildGovernor&) = delete;

  void set_pid(pid_t pid) { pid_ = pid; }
  void tick();
  // Closes an open pause (adding its length to the paused total) and continues the group.
  void end_pause();

  [[nodiscard]] bool paused() const { return paused_since_.has_value(); }
  // The paused total plus the length of an open pause so far.
  [[nodiscard]] clock::Duration paused_time() const;

 private:
  ChildGovernor(std::string output, Limiter limiter);

  std::string output_;
  Limiter limiter_;
  clock::Duration paused_total_{};
  clock::Instant last_report_;
  std::optional<clock::Instant> paused_since_;
  uint64_t last_size_ = 0;
  pid_t pid_ = 0;
};

}  // namespace tessary::throttle
