// The events a backup run sends to its window: "backup-log" lines and "backup-progress" values
// {"message", "progress"}. A window that is absent takes nothing; delivery failures are the window's.
#pragma once

#include <cstdint>
#include <string_view>

#include "services/window.h"

namespace tessary::backup {

void log_line(const WindowHandle& window, std::string_view line);

void send_progress(const WindowHandle& window, std::uint64_t progress, std::string_view message);

}  // namespace tessary::backup
