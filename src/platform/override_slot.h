// A process-wide slot for a test override of an outside-world query (mount table, free space, lock
// state, memory statistics): empty in production, filled by a scoped override object in tests, which puts
// back what it replaced.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace tessary::platform {

template <typename T>
class OverrideSlot {
 public:
  // Puts value in the slot and returns what was there, so that a scope can put it back.
  std::optional<T> exchange(std::optional<T> value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }
  // A copy, so the caller uses it without holding the lock.
  [[nodiscard]] std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace tessary::platform
