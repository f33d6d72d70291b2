// The handle of the main window as the services see it: something that takes named events with a JSON
// payload ("backup-log" with a text, "backup-progress" with an object, ...). The desktop shell provides
// the real one; tests record what is emitted. Emission may happen on any thread.
#pragma once

#include <memory>
#include <string_view>

#include "common/json.h"

namespace tessary {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Emission errors are the sink's own business; callers ignore them.
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

using WindowHandle = std::shared_ptr<EventSink>;

}  // namespace tessary
