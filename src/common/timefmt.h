// Time formatting: local-time strftime forms and RFC 3339 text.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::timefmt {

using SystemTime = std::chrono::system_clock::time_point;

inline constexpr const char* kBackupTimestamp = "%Y%m%d-%H%M%S";  // 20250301-140509
inline constexpr const char* kGermanDateTime = "%d.%m.%Y %H:%M:%S";
inline constexpr const char* kLogDateTime = "%Y-%m-%d %H:%M:%S";

// t in the local time zone, formatted with a strftime pattern.
[[nodiscard]] std::string local(SystemTime t, const char* pattern);

// The backup timestamp of t ("%Y%m%d-%H%M%S", local time).
[[nodiscard]] std::string backup_timestamp(SystemTime t);

// RFC 3339 in UTC with the offset "+00:00" and a fraction of 3, 6 or 9 digits only when it is not zero.
[[nodiscard]] std::string rfc3339_utc(SystemTime t);

// RFC 3339 in local time with the local UTC offset ("+01:00"); the fraction as in rfc3339_utc.
[[nodiscard]] std::string rfc3339_local(SystemTime t);

// Parses RFC 3339 text with any offset ("Z" or ±hh:mm); none when it is not such text.
[[nodiscard]] std::optional<SystemTime> parse_rfc3339(std::string_view s);

// s has the backup-timestamp form exactly, with a date that exists and a time of day from 00:00:00 to
// 23:59:59. Whether that moment exists in the local time zone is not asked: a backup started in a repeated
// hour still has a valid name.
[[nodiscard]] bool is_backup_timestamp(std::string_view s);

// Reads a local date and time in the backup-timestamp form. None when the text is not exactly that
// form, or when it names no moment or two moments in the local time zone (a daylight-saving gap or overlap).
[[nodiscard]] std::optional<SystemTime> parse_local_timestamp(std::string_view s);

}  // namespace tessary::timefmt
