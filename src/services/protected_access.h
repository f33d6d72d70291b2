// Reads that the locked screen may refuse: retry runs one file-system operation and, when it is refused
// (EPERM or EACCES) while the screen is locked, pauses in a visible work-progress phase until the screen is
// unlocked or a cancellation flag is set, then tries again, without limit. Runs on the caller's thread and
// blocks it; starts no thread, keeps no state, changes nothing on disk.
#pragma once

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "services/cancel.h"

namespace tessary::protected_access {

inline constexpr const char* kPauseText =
    "Backup pausiert: Mac entsperren, um geschützte Dateien weiterzulesen";

struct AccessError {
  enum class Kind { Cancelled, Io };
  Kind kind = Kind::Io;
  IoError io;  // the last attempt's error, for Kind::Io

  [[nodiscard]] static AccessError cancelled() { return {Kind::Cancelled, {}}; }
  [[nodiscard]] static AccessError from_io(IoError e) { return {Kind::Io, std::move(e)}; }
  [[nodiscard]] bool is_cancelled() const { return kind == Kind::Cancelled; }
};

// true: locked, false: unlocked, none: unavailable (counts as unlocked).
[[nodiscard]] std::optional<bool> screen_locked();

namespace detail {
inline thread_local bool single_attempt = false;  // SingleAttempts

// Inside the pause phase: polls the lock state every 250 ms; false when a cancellation flag ended the wait.
[[nodiscard]] bool wait_for_unlock();
}  // namespace detail

// While it lives, retry on this thread makes one attempt and never pauses: for work done quietly ahead,
// which its owner does again when it fails.
class SingleAttempts {
 public:
  SingleAttempts() : previous_(detail::single_attempt) { detail::single_attempt = true; }
  ~SingleAttempts() { detail::single_attempt = previous_; }
  SingleAttempts(const SingleAttempts&) = delete;
  SingleAttempts& operator=(const SingleAttempts&) = delete;

 private:
  bool previous_;
};

// op: a repeatable action returning IoResult<T>; it is run afresh on every attempt.
template <typename Op>
[[nodiscard]] auto retry(Op&& op)
    -> std::expected<typename std::invoke_result_t<Op&>::value_type, AccessError> {
  for (;;) {
    if (any_cancelled()) return std::unexpected(AccessError::cancelled());
    auto r = op();
    if (r) {
      if constexpr (std::is_void_v<typename decltype(r)::value_type>)
        return {};
      else
        return std::move(*r);
    }
    if (!r.error().permission_denied() || detail::single_attempt ||
        screen_locked() != std::optional<bool>(true))
      return std::unexpected(AccessError::from_io(std::move(r.error())));
    if (!detail::wait_for_unlock()) return std::unexpected(AccessError::cancelled());
  }
}

}  // namespace tessary::protected_access
