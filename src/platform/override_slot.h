// A process-wide slot for a test override of an outside-world query (mount table, free space, lock
// state, memory statistics): empty in production, filled by a scoped override object in tests.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace tessary::platform {

template <typename T>
class OverrideSlot {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    value_.reset();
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
