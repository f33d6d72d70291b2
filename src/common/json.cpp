/*
 * Writes JSON trees as text, parses text back and reads integers strictly, turning parser
 * exceptions into error results and unfit numbers into nullopt.
 */
#include "common/json.h"

#include <limits>

namespace tessary::json {

// Invalid UTF-8 in a string becomes U+FFFD; the library's default handler would throw instead.
std::string pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    return fail_text(e.what());
  }
}

// A tree may store a non-negative number as signed, for example when it was set from an int, so
// both forms are accepted.
std::optional<uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n >= 0) return static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    // The bound is compared as unsigned, before the cast could wrap.
    if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

std::optional<uint32_t> as_u32(const Json& v) {
  auto n = as_u64(v);
  if (n && *n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(*n);
  return std::nullopt;
}

}  // namespace tessary::json
