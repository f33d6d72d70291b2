/*
 * Walks UTF-8 text one character at a time to find white space or control characters. Each scan
 * asks decode for the value at a byte position and moves on by the length it reports, which is at
 * least 1, so the loops end on broken text too.
 */
#include "inventory/unicode_scan.h"

#include <cstdint>

namespace tessary::inventory {

namespace {

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The scalar value at s[i] and its length in bytes; an invalid byte reads as U+FFFD of length 1.
uint32_t decode(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  size_t need = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc2 ? 1 : 0;
  if (need == 0 || c > 0xf4 || i + need >= s.size()) return 0xfffd;
  // The mask keeps the payload bits of the lead byte. For C2 A0, need is 1, so 0xC2 & 0x1F gives
  // 2, and the loop makes (2 << 6) | 0x20 = 0xA0 with a length of 2.
  uint32_t v = c & (0x3f >> need);
  for (size_t k = 1; k <= need; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0xfffd;
    v = (v << 6) | (b(i + k) & 0x3f);
  }
  len = need + 1;
  return v;
}

}  // namespace

Found find_white_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (is_white_space(decode(s, i, len))) return {i, len};
    i += len;
  }
  return {kNotFound, 0};
}

bool has_control_character(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    uint32_t c = decode(s, i, len);
    // A lone byte 85 decodes to U+FFFD and does not count; the pair C2 85 does.
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
    i += len;
  }
  return false;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    if (!is_white_space(decode(s, i, len))) break;
    i += len;
  }
  return s.substr(i);
}

}  // namespace tessary::inventory
