// An EventSink that keeps every (event, payload) it is given, in order; safe to emit from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/window.h"

namespace tessary::testing {

struct RecordedEvent {
  std::string event;
  Json payload;
  bool operator==(const RecordedEvent&) const = default;
};

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override;

  [[nodiscard]] std::vector<RecordedEvent> events() const;
  // The text payloads of one event name, in order.
  [[nodiscard]] std::vector<std::string> texts(std::string_view event) const;
  void clear();
  // Blocks until at least n events were recorded or the timeout passed; true when they were.
  bool wait_for_count(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<RecordedEvent> events_;
};

[[nodiscard]] inline std::shared_ptr<RecordingSink> make_recording_sink() {
  return std::make_shared<RecordingSink>();
}

}  // namespace tessary::testing
