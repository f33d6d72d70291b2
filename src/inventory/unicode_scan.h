// Scanning UTF-8 text for white space and control characters as the inventory texts need it.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessary::inventory {

// Byte offset and length of the first Unicode White_Space character in s; npos when there is none.
struct Found {
  size_t offset;
  size_t length;
};
inline constexpr size_t kNotFound = static_cast<size_t>(-1);
[[nodiscard]] Found find_white_space(std::string_view s);

// True when s holds U+0000 to U+001F or U+007F to U+009F.
[[nodiscard]] bool has_control_character(std::string_view s);

// s without leading Unicode white space.
[[nodiscard]] std::string_view trim_start(std::string_view s);

}  // namespace tessary::inventory
