// The process-wide cancellation flags. The cancel commands set them; long loops and child-process waits
// poll them; the next operation guard, the reset command or the operation that stops on its flag clears
// them. Every load and store is sequentially consistent (the default of std::atomic).
#pragma once

#include <atomic>
#include <utility>

namespace tessary {

inline std::atomic<bool> BACKUP_CANCELLED{false};
inline std::atomic<bool> VERIFY_CANCELLED{false};

namespace detail {
inline thread_local bool cancel_flags_ignored = false;
inline thread_local const std::atomic<bool>* thread_stop = nullptr;  // ScopedStop

[[nodiscard]] inline bool stopped_here() {
  return thread_stop && thread_stop->load();
}
}  // namespace detail

// True when either flag is set (the shared services watch both), unless this thread ignores them; or when
// this thread's ScopedStop flag is set.
[[nodiscard]] inline bool any_cancelled() {
  return detail::stopped_here() ||
         (!detail::cancel_flags_ignored && (BACKUP_CANCELLED.load() || VERIFY_CANCELLED.load()));
}

// BACKUP_CANCELLED, unless this thread ignores the flags; or this thread's ScopedStop flag.
[[nodiscard]] inline bool backup_cancelled() {
  return detail::stopped_here() || (!detail::cancel_flags_ignored && BACKUP_CANCELLED.load());
}

// While it lives, any_cancelled() and backup_cancelled() are false on this thread: for work that no
// cancel command is meant for, so that a flag left set by an earlier operation does not stop it.
class IgnoreCancelFlags {
 public:
  IgnoreCancelFlags() : previous_(detail::cancel_flags_ignored) { detail::cancel_flags_ignored = true; }
  ~IgnoreCancelFlags() { detail::cancel_flags_ignored = previous_; }
  IgnoreCancelFlags(const IgnoreCancelFlags&) = delete;
  IgnoreCancelFlags& operator=(const IgnoreCancelFlags&) = delete;

 private:
  bool previous_;
};

// While it lives, any_cancelled() and backup_cancelled() are also true on this thread once stop is set: for
// work done ahead that its owner may call off. stop must outlive it.
class ScopedStop {
 public:
  explicit ScopedStop(const std::atomic<bool>* stop) : previous_(detail::thread_stop) {
    detail::thread_stop = stop;
  }
  ~ScopedStop() { detail::thread_stop = previous_; }
  ScopedStop(const ScopedStop&) = delete;
  ScopedStop& operator=(const ScopedStop&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// The cancellation state of the thread that makes it (IgnoreCancelFlags, ScopedStop), for the work it
// hands to other threads: a thread started for that work takes it on with adopt(); work that runs on a
// thread it does not own holds a Scope while it runs.
class CarriedCancel {
 public:
  CarriedCancel() : ignored_(detail::cancel_flags_ignored), stop_(detail::thread_stop) {}

  void adopt() const {
    detail::cancel_flags_ignored = ignored_;
    detail::thread_stop = stop_;
  }

  class Scope {
   public:
    explicit Scope(const CarriedCancel& carried)
        : ignored_(std::exchange(detail::cancel_flags_ignored, carried.ignored_)),
          stop_(std::exchange(detail::thread_stop, carried.stop_)) {}
    ~Scope() {
      detail::cancel_flags_ignored = ignored_;
      detail::thread_stop = stop_;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    bool ignored_;  // this thread's own, back at the end
    const std::atomic<bool>* stop_;
  };

 private:
  bool ignored_;
  const std::atomic<bool>* stop_;
};

inline constexpr const char* kVorgangAbgebrochen = "Vorgang abgebrochen";
inline constexpr const char* kBackupAbgebrochen = "Backup abgebrochen";

namespace restore {

// True exactly while an OperationGuard exists.
inline std::atomic<bool> ACTIVE_DISK_OPERATION{false};

}  // namespace restore
}  // namespace tessary
