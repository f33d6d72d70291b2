// Text helpers: lossy UTF-8 decoding, trimming, NFC normalization.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::text {

// bytes as UTF-8, every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// A path as messages show it: its bytes as lossy UTF-8.
[[nodiscard]] inline std::string shown(std::string_view path) {
  return lossy_utf8(path);
}

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Byte offset of the first invalid UTF-8 sequence; none for valid text.
[[nodiscard]] std::optional<size_t> utf8_error_offset(std::string_view bytes);

// Without leading and trailing white space (Unicode White_Space for valid UTF-8).
[[nodiscard]] std::string_view trim(std::string_view s);

[[nodiscard]] bool is_blank(std::string_view s);

// Unicode normalization form C of valid UTF-8 text; invalid input is returned unchanged.
[[nodiscard]] std::string nfc(std::string_view s);

// The shortest decimal that reads back as v, never with an exponent: 5, 0.5, 86400, 0.0000001.
[[nodiscard]] std::string plain_decimal(double v);

// A whole decimal floating-point number ("5", "-0.5", "8e1"); none when anything else is there.
[[nodiscard]] std::optional<double> parse_decimal(std::string_view s);

// Unicode lower-casing (full case mapping, no locale rules); ASCII text is mapped without ICU.
[[nodiscard]] std::string to_lower(std::string_view s);

// Same length and equal bytes once ASCII A-Z are mapped to a-z; other bytes compare as they are.
[[nodiscard]] bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

// Number of Unicode scalar values (invalid bytes count one each).
[[nodiscard]] size_t char_count(std::string_view s);

}  // namespace tessary::text
