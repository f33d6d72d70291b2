// JSON record helpers on nlohmann's ordered_json, which keeps the order in which keys were added.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessary {

using Json = nlohmann::ordered_json;

namespace json {

// Two blanks of indentation per level, one member per line, ": " between key and value, non-ASCII as
// UTF-8, control characters escaped, no final line break.
[[nodiscard]] std::string pretty(const Json& value);

// No white space at all.
[[nodiscard]] std::string compact(const Json& value);

// Parses one JSON document; the error text is the parser's description.
[[nodiscard]] Result<Json> parse(std::string_view text);

// Strict scalar reads: an integer must be an integer (no float), an unsigned one not negative, and
// each must fit its type.
[[nodiscard]] std::optional<uint64_t> as_u64(const Json& v);
[[nodiscard]] std::optional<int64_t> as_i64(const Json& v);
[[nodiscard]] std::optional<uint32_t> as_u32(const Json& v);

}  // namespace json
}  // namespace tessary
