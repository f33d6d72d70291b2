/*
 * Converts between clock time points and text. Formatting splits a time point into whole seconds
 * and a non-negative nanosecond rest, breaks the seconds down in UTC or local time, and for RFC
 * 3339 appends fraction and offset. Parsing goes the other way: it checks fixed positions, then
 * the date, then computes seconds since the epoch, by calendar arithmetic for RFC 3339 and through
 * mktime for local timestamps. representable() has the last word, so a moment outside the clock's
 * range gives none.
 */
#include "common/timefmt.h"

#include <fmt/format.h>

#include <cstdio>

namespace tessary::timefmt {

namespace {

using namespace std::chrono;

std::string fraction(long nanos) {
  if (nanos == 0) return "";
  // Picks the shortest of three widths that loses nothing: 500000000 gives ".500", 1000 gives
  // ".000001" and 1500 gives ".000001500".
  if (nanos % 1000000 == 0) return fmt::format(".{:03}", nanos / 1000000);
  if (nanos % 1000 == 0) return fmt::format(".{:06}", nanos / 1000);
  return fmt::format(".{:09}", nanos);
}

void split(SystemTime t, time_t& secs, long& nanos) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  secs = static_cast<time_t>(ns / 1000000000);
  nanos = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns splits into 0 and
  // -1, which becomes second -1 and 999999999 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
}

std::string strftime_tm(const struct tm& tm, const char* pattern) {
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 falls in year 1969 on
  // day 306: era 4, year of era 369, day of era 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool valid_date(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1) return false;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = mdays[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

// The moment secs + nanos after the epoch, when the clock's duration can hold it.
std::optional<SystemTime> representable(int64_t secs, int64_t nanos) {
  using Rep = system_clock::duration::rep;
  constexpr int64_t per_sec = duration_cast<system_clock::duration>(seconds(1)).count();
  constexpr int64_t per_tick = 1000000000 / per_sec;
  Rep ticks = 0;
  // Checked arithmetic turns an overflow into none: with nanosecond ticks, 64 bits end in the year
  // 2262.
  if (__builtin_mul_overflow(secs, per_sec, &ticks) ||
      __builtin_add_overflow(ticks, nanos / per_tick, &ticks))
    return std::nullopt;
  return SystemTime(system_clock::duration(ticks));
}

}  // namespace

std::string local(SystemTime t, const char* pattern) {
  time_t secs;
  long nanos;
  split(t, secs, nanos);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return strftime_tm(tm, pattern);
}

std::string backup_timestamp(SystemTime t) {
  return local(t, kBackupTimestamp);
}

std::string rfc3339_utc(SystemTime t) {
  time_t secs;
  long nanos;
  split(t, secs, nanos);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return strftime_tm(tm, "%Y-%m-%dT%H:%M:%S") + fraction(nanos) + "+00:00";
}

std::string rfc3339_local(SystemTime t) {
  time_t secs;
  long nanos;
  split(t, secs, nanos);
  struct tm tm {};
  localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that quotient and remainder are not negative: -12600 s gives
  // "-03:30".
  if (off < 0) off = -off;
  return strftime_tm(tm, "%Y-%m-%dT%H:%M:%S") + fraction(nanos) +
         fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // Each digits() call checks its own bounds, and the size test comes before the first direct
  // index; 20 is the length of "2025-03-01T14:05:09Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  // Second 60 is let through for leap seconds and runs on into the next minute: 23:59:60 equals
  // 00:00:00 of the next day.
  if (!valid_date(y, mo, d) || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100000000 ns; after nine digits the scale is 0, so further digits
    // are read but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // East of UTC is positive and is subtracted below: 12:00:00+01:00 is 11:00:00 UTC.
    offset = (int64_t{oh} * 3600 + int64_t{om} * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 int64_t{h} * 3600 + int64_t{mi} * 60 + se - offset;
  return representable(secs, nanos);
}

namespace {

struct TimestampFields {
  int y, mo, d, h, mi, se;
};

std::optional<TimestampFields> timestamp_fields(std::string_view s) {
  TimestampFields f{};
  if (s.size() != 15 || !digits(s, 0, 4, f.y) || !digits(s, 4, 2, f.mo) || !digits(s, 6, 2, f.d) ||
      s[8] != '-' || !digits(s, 9, 2, f.h) || !digits(s, 11, 2, f.mi) || !digits(s, 13, 2, f.se))
    return std::nullopt;
  if (!valid_date(f.y, f.mo, f.d) || f.h > 23 || f.mi > 59 || f.se > 59) return std::nullopt;
  return f;
}

}  // namespace

bool is_backup_timestamp(std::string_view s) {
  return timestamp_fields(s).has_value();
}

std::optional<SystemTime> parse_local_timestamp(std::string_view s) {
  auto fields = timestamp_fields(s);
  if (!fields) return std::nullopt;
  const auto [y, mo, d, h, mi, se] = *fields;
  // Try both daylight-saving states; exactly one distinct moment must map back to the same fields.
  std::optional<time_t> found;
  for (int isdst : {0, 1}) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    tm.tm_isdst = isdst;
    time_t t = mktime(&tm);
    if (t == -1) continue;
    struct tm back {};
    localtime_r(&t, &back);
    // In a spring gap neither guess maps back to the same fields, so nothing is found; in an
    // autumn overlap both do, at different moments, which the next test rejects.
    if (back.tm_year != y - 1900 || back.tm_mon != mo - 1 || back.tm_mday != d || back.tm_hour != h ||
        back.tm_min != mi || back.tm_sec != se)
      continue;
    if (found && *found != t) return std::nullopt;  // repeated hour: two moments
    found = t;
  }
  if (!found) return std::nullopt;
  return representable(*found, 0);
}

}  // namespace tessary::timefmt
