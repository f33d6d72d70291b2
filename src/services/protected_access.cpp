/*
 * Asks the platform for the lock state and, for retry, holds the calling thread while the screen
 * stays locked.
 */
#include "services/protected_access.h"

#include <chrono>

#include "platform/screen_lock.h"
#include "services/clock.h"
#include "services/work_progress.h"

namespace tessary::protected_access {

std::optional<bool> screen_locked() {
  return platform::screen_locked();
}

namespace detail {

bool wait_for_unlock() {
  auto phase = work_progress::Phase::enter(kPauseText);
  // An unavailable state (none) ends the wait like an unlocked one, so the pause cannot hang on
  // it.
  while (screen_locked() == std::optional<bool>(true)) {
    if (any_cancelled()) return false;
    clock::wait_until(clock::now() + std::chrono::milliseconds(250), {});
  }
  return true;
}

}  // namespace detail

}  // namespace tessary::protected_access
