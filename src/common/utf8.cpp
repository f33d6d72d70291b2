/*
 * Decodes by the lead byte, which fixes the length and the range of the second byte, and then
 * folds in six bits per continuation byte.
 */
#include "common/utf8.h"

namespace tessary::utf8 {

Decoded decode(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  Decoded d;
  if (c < 0x80) {
    d.length = 1;
    d.code_point = c;
    return d;
  }
  size_t need;
  char32_t cp;
  // Only the second byte's range narrows: after E0 it starts at A0, which shuts out overlong
  // forms.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return d;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      // The k bytes before the failure are the invalid prefix: E2 82 at the end of input gives 2.
      d.invalid_length = k;
      return d;
    }
    const unsigned char next = b(i + k);
    if (next < (k == 1 ? lo : 0x80) || next > (k == 1 ? hi : 0xBF)) {
      d.invalid_length = k;
      return d;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  d.length = need + 1;
  d.code_point = cp;
  return d;
}

}  // namespace tessary::utf8
