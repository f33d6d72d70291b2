// Archive failure diagnostics: when the raw-stream archive tool fails, the archive library's error and
// fault records of that run are fetched from the system log and turned into a short appendix for the
// error text. Best effort: every failure of the lookup gives an empty appendix. Runs on the caller's
// thread (at most the log tool's 10 s time-out); starts no thread of its own; nothing on disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/timefmt.h"

namespace tessary::archive_diagnostics {

// The joined messages never exceed this many bytes (one byte charged per separator).
inline constexpr size_t kMessageBudget = 16384;

// "\nAppleArchive-Systemdiagnose:\n{messages}" or an empty text.
[[nodiscard]] std::string failure_details(uint32_t pid, timefmt::SystemTime started_at);

// The filter and the appendix over the log tool's output; empty unless it is a JSON array with at least
// one counting record.
[[nodiscard]] std::string details_from_log(std::string_view log_json, uint32_t pid);

}  // namespace tessary::archive_diagnostics
