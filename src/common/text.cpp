/*
 * Cleans, checks and compares text held as UTF-8 bytes. The scanning functions walk the input
 * through decode_one(), stepping over a valid sequence by its length and over a bad one by its
 * invalid prefix, which is at least one byte, so the loops cannot stall. Normalization and
 * non-ASCII lower-casing go through ICU's UTF-16 strings, and numbers through charconv, which
 * ignores the locale.
 */
#include "common/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <charconv>

#include "common/utf8.h"

namespace tessary::text {

namespace {

// Decodes one code point at s[i]; returns its length or 0 for an invalid sequence (and then sets
// bad_len to the maximal invalid prefix).
size_t decode_one(std::string_view s, size_t i, char32_t& cp, size_t& bad_len) {
  const utf8::Decoded d = utf8::decode(s, i);
  cp = d.code_point;
  bad_len = d.invalid_length;
  return d.length;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    size_t bad;
    size_t n = decode_one(bytes, i, cp, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // One U+FFFD stands for the whole invalid prefix: the bytes E2 82 followed by "b" give one
      // replacement character, then "b".
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::optional<size_t> utf8_error_offset(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    size_t bad;
    size_t n = decode_one(bytes, i, cp, bad);
    if (!n) return i;
    i += n;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) {
  return !utf8_error_offset(bytes);
}

std::string_view trim(std::string_view s) {
  auto space_at_start = [&](size_t i, size_t& len) {
    char32_t cp;
    size_t bad;
    len = decode_one(s, i, cp, bad);
    // An invalid sequence has length 0 and counts as text, so trimming stops there.
    return len && u_isUWhiteSpace(static_cast<UChar32>(cp));
  };
  size_t start = 0, len;
  while (start < s.size() && space_at_start(start, len)) start += len;
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the previous code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    // The code point must reach exactly to end. With a space followed by a stray byte 0x80, k
    // lands on the space, 1 byte long, but two bytes remain, so both are kept.
    if (!space_at_start(k, len) || k + len != end) break;
    end = k;
  }
  return s.substr(start, end - start);
}

bool is_blank(std::string_view s) {
  return trim(s).empty();
}

std::string nfc(std::string_view s) {
  if (!is_valid_utf8(s)) return std::string(s);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  icu::UnicodeString src =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (norm->isNormalized(src, status) && U_SUCCESS(status)) return std::string(s);
  // ICU calls return at once when status already holds a failure, so it is reset before the next
  // one.
  status = U_ZERO_ERROR;
  icu::UnicodeString dst = norm->normalize(src, status);
  if (U_FAILURE(status)) return std::string(s);
  std::string out;
  dst.toUTF8String(out);
  return out;
}

std::string plain_decimal(double v) {
  // Fixed notation of the largest double has 309 digits before the point.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

std::optional<double> parse_decimal(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // A leftover such as the "x" in "5x" leaves end short of the text, and a value out of range such
  // as "1e999" sets ec; both give none.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the user's language. The text may grow: U+0130
  // (2 bytes) becomes "i" and U+0307 (3 bytes).
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

size_t char_count(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t bad;
    size_t len = decode_one(s, i, cp, bad);
    // An invalid prefix counts once however long it is, so the count equals that of lossy_utf8()'s
    // result.
    i += len ? len : bad;
    ++n;
  }
  return n;
}

}  // namespace tessary::text
