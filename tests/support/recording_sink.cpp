/*
 * Events are appended under a mutex and handed out as copies, so a reader's list stays valid while
 * other threads go on emitting. Waiting goes by the current length of the list, so the count
 * starts again after clear().
 */
#include "support/recording_sink.h"

namespace tessary::testing {

void RecordingSink::emit(std::string_view event, const Json& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  added_.notify_all();
}

std::vector<RecordedEvent> RecordingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// String payloads come back as their bare text, without JSON quotes; others as dumped JSON.
std::vector<std::string> RecordingSink::texts(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : events_)
    if (e.event == event)
      out.push_back(e.payload.is_string() ? e.payload.get<std::string>() : e.payload.dump());
  return out;
}

void RecordingSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

bool RecordingSink::wait_for_count(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return added_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
}

}  // namespace tessary::testing
