// The one UTF-8 decoder: a single sequence at a time, strict (no overlong forms, no surrogates, nothing
// above U+10FFFF), as the lossy decoding, the validity checks and the JSON reader use it.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessary::utf8 {

struct Decoded {
  size_t length = 0;  // bytes of the valid sequence; 0 when it is invalid
  char32_t code_point = 0;
  size_t invalid_length = 1;  // for an invalid one: its maximal invalid prefix, as lossy decoders skip it
};

// The sequence that starts at s[i] (i < s.size()).
[[nodiscard]] Decoded decode(std::string_view s, size_t i);

}  // namespace tessary::utf8
