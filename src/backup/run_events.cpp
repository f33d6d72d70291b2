/*
 * Wraps log text and progress in JSON, emitting at most one window event per call and keeping no
 * state.
 */
#include "backup/run_events.h"

namespace tessary::backup {

void log_line(const WindowHandle& window, std::string_view line) {
  if (window) window->emit("backup-log", Json(std::string(line)));
}

void send_progress(const WindowHandle& window, std::uint64_t progress, std::string_view message) {
  // Checked first, so no payload is built without a receiver.
  if (!window) return;
  Json payload = Json::object();
  payload["message"] = std::string(message);
  payload["progress"] = progress;
  window->emit("backup-progress", payload);
}

}  // namespace tessary::backup
