// Whether the console is locked: logind's LockedHint of this process's session (or, failing that, of the
// user's graphical session); unavailable when no session is known or the bus cannot be asked. Tests set
// the state through ScopedScreenLock. Stateless apart from that override; any thread.
#pragma once

#include <functional>
#include <optional>

namespace tessary::platform {

// true: locked, false: unlocked, none: unavailable (counts as unlocked).
[[nodiscard]] std::optional<bool> screen_locked();

// Replaces the lock state while it lives (the query is called on every screen_locked()), then puts the
// previous override back.
class ScopedScreenLock {
 public:
  using Query = std::function<std::optional<bool>()>;
  explicit ScopedScreenLock(Query query);
  ~ScopedScreenLock();
  ScopedScreenLock(const ScopedScreenLock&) = delete;
  ScopedScreenLock& operator=(const ScopedScreenLock&) = delete;

 private:
  std::optional<Query> previous_;
};

}  // namespace tessary::platform
