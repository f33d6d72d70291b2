/*
 * Pulls JSON values one by one out of a window of bytes and escapes strings for writers. The
 * window runs from pos_ to end_ in data_, which is either the caller's text or a buffer that
 * fill() shifts and refills. next_byte() skips white space and peeks, and the typed reads consume
 * from there. The caller drives containers: begin_object() or begin_array(), then next_member() or
 * next_element() before each value until it gives false, while first_ keeps one flag per open
 * container. A failed descriptor read also ends the input, so its text in io_error_ is checked
 * wherever an end is reported.
 */
#include "common/json_stream.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "common/text.h"
#include "common/utf8.h"

namespace tessary::json {

namespace {

bool is_ws(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Length of the valid UTF-8 sequence at p (at most avail bytes), or 0 when it is invalid.
size_t utf8_length(const unsigned char* p, size_t avail) {
  return utf8::decode(std::string_view(reinterpret_cast<const char*>(p), avail), 0).length;
}

// Expects surrogate pairs to be combined already. The lead byte carries the top bits and each
// further byte six more: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

const char* kind_name(int c) {
  switch (c) {
    case 'n':
      return "null";
    case 't':
    case 'f':
      return "boolean";
    case '"':
      return "string";
    case '[':
      return "array";
    case '{':
      return "object";
    default:
      return "number";
  }
}

}  // namespace

// With eof_ set from the start, fill() never reads, and the window is the whole text.
Reader::Reader(std::string_view text) : data_(text.data()), end_(text.size()), eof_(true) {}

// The floor of 64 bytes keeps every request to fill() within the buffer; the longest is the 5
// bytes of "false". The buffer is never resized afterwards, so data_ stays valid.
Reader::Reader(int fd, size_t buffer_size) : fd_(fd), buffer_(buffer_size < 64 ? 64 : buffer_size) {
  data_ = buffer_.data();
}

// False means that fewer than need bytes are left, not that none are. A refill moves the unread
// bytes to the front, so indexes and pointers taken before the call are stale. With pos_ 90 and
// end_ 100, the last 10 bytes move to 0, base_ grows by 90 and base_ + pos_ stays the same.
bool Reader::fill(size_t need) {
  if (end_ - pos_ >= need) return true;
  if (eof_ || fd_ < 0) return false;
  // Keep the unread tail and read behind it.
  size_t keep = end_ - pos_;
  if (keep && pos_) std::memmove(buffer_.data(), buffer_.data() + pos_, keep);
  base_ += pos_;
  pos_ = 0;
  end_ = keep;
  // One read may deliver less than asked, as from a pipe, hence the loop.
  while (end_ < need && !eof_) {
    ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Setting eof_ as well stops later reads, so the first error text is the one kept.
      io_error_ = IoError::last().text;
      eof_ = true;
    } else if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
  }
  return end_ - pos_ >= need;
}

// Leaves pos_ on the byte it returns, so a second call gives the same byte. The cast to unsigned
// char keeps a 0xFF byte apart from the -1 of the end.
int Reader::next_byte() {
  for (;;) {
    while (pos_ < end_) {
      char c = data_[pos_];
      if (!is_ws(c)) return static_cast<unsigned char>(c);
      ++pos_;
      if (c == '\n') {
        ++line_;
        // An input offset, not a buffer index, so that it survives a refill. Counting lines here
        // is enough, since a raw line break inside a string is refused.
        line_start_ = base_ + pos_;
      }
    }
    if (!fill(1)) return -1;
  }
}

// Columns count bytes from 1: offset 12 on a line that starts at offset 10 is column 3.
std::string Reader::error(std::string_view msg) const {
  uint64_t at = base_ + pos_;
  return fmt::format("{} at line {} column {}", msg, line_, at - line_start_ + 1);
}

std::unexpected<std::string> Reader::fail(std::string_view msg) const {
  return std::unexpected(error(msg));
}

// The I/O error comes first, because after a failed read the input merely looks ended.
std::unexpected<std::string> Reader::eof_or_io(std::string_view what) const {
  if (!io_error_.empty()) return std::unexpected(io_error_);
  return fail(fmt::format("EOF while parsing {}", what));
}

// Callers come here for a wrong first byte and for the end of input alike; the second peek tells
// them apart. Nothing is consumed, so the position is that of the offending value.
std::unexpected<std::string> Reader::type_error(std::string_view expected) {
  int c = next_byte();
  if (c < 0) return eof_or_io("a value");
  return fail(fmt::format("invalid type: {}, expected {}", kind_name(c), expected));
}

Status Reader::expect(char c, std::string_view what) {
  int b = next_byte();
  if (b < 0) return eof_or_io(what);
  if (b != static_cast<unsigned char>(c)) return fail(fmt::format("expected {}", what));
  ++pos_;
  return {};
}

// Judges by the first byte and consumes only white space. A word such as "nul" is still Kind::Null
// here and is refused by read_literal().
Result<Kind> Reader::peek() {
  int c = next_byte();
  if (c < 0) return eof_or_io("a value");
  switch (c) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
      return fail("expected value");
  }
}

Status Reader::open_container(char c, std::string_view what) {
  if (next_byte() != static_cast<unsigned char>(c)) return type_error(what);
  // The size of first_ is the current depth: with 64 containers open, the next bracket is refused
  // before anything is pushed for it.
  if (first_.size() >= kMaxDepth) return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
  ++pos_;
  first_.push_back(true);
  return {};
}

Status Reader::begin_object() {
  return open_container('{', "an object");
}

// Needs an open object, since first_.back() must exist. On true, pos_ is just behind the colon and
// the caller has to read or skip the value before calling again.
Result<bool> Reader::next_member(std::string& key) {
  int c = next_byte();
  if (c < 0) return eof_or_io("an object");
  if (first_.back()) {
    if (c == '}') {
      ++pos_;
      first_.pop_back();
      return false;
    }
    first_.back() = false;
  } else {
    if (c == '}') {
      ++pos_;
      first_.pop_back();
      return false;
    }
    if (c != ',') return fail("expected `,` or `}`");
    ++pos_;
    c = next_byte();
    if (c < 0) return eof_or_io("an object");
  }
  // A closing brace after a comma also ends up here, so {"a":1,} is refused.
  if (c != '"') return fail("key must be a string");
  TRY_VOID(read_string(key));
  TRY_VOID(expect(':', "`:`"));
  return true;
}

Status Reader::begin_array() {
  return open_container('[', "an array");
}

// On true the element is still unread, with pos_ on its first byte. Like next_member(), it may
// only be called while its container is open.
Result<bool> Reader::next_element() {
  int c = next_byte();
  if (c < 0) return eof_or_io("a list");
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  // The first element has no comma before it. In [,1] the comma is left in place for the value's
  // own read to refuse.
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (c != ',') return fail("expected `,` or `]`");
  ++pos_;
  c = next_byte();
  if (c < 0) return eof_or_io("a list");
  // Without this check, [1,] would look like a list with another element.
  if (c == ']') return fail("trailing comma");
  return true;
}

// The bytes are requested together, so the loop can index data_ without further checks. Each digit
// shifts the earlier ones up: 20ac builds 0x2, 0x20, 0x20A, 0x20AC.
Status Reader::read_hex4(uint32_t& out) {
  if (!fill(4)) return eof_or_io("a string");
  out = 0;
  for (int i = 0; i < 4; ++i) {
    char c = data_[pos_];
    uint32_t v;
    if (c >= '0' && c <= '9')
      v = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v = static_cast<uint32_t>(c - 'A' + 10);
    else
      return fail("invalid escape");
    out = out * 16 + v;
    ++pos_;
  }
  return {};
}

Status Reader::read_escape(std::string& out) {
  // pos_ is just after the backslash.
  if (!fill(1)) return eof_or_io("a string");
  char c = data_[pos_++];
  switch (c) {
    case '"':
      out.push_back('"');
      return {};
    case '\\':
      out.push_back('\\');
      return {};
    case '/':
      out.push_back('/');
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      // Steps back so that the error points at the letter after the backslash.
      --pos_;
      return fail("invalid escape");
  }
  uint32_t cp;
  TRY_VOID(read_hex4(cp));
  // A trailing half is only valid behind a leading one, which the next block consumes together
  // with it.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (!fill(2)) return eof_or_io("a string");
    if (data_[pos_] != '\\' || data_[pos_ + 1] != 'u') return fail("unexpected end of hex escape");
    pos_ += 2;
    uint32_t lo;
    TRY_VOID(read_hex4(lo));
    if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  }
  append_utf8(out, cp);
  return {};
}

// Reuses the capacity of out. After a failure out holds the part read so far.
Status Reader::read_string(std::string& out) {
  int c = next_byte();
  if (c != '"') return type_error("a string");
  ++pos_;
  out.clear();
  for (;;) {
    // Copy the longest run of plain ASCII in the buffer at once.
    size_t run = pos_;
    while (run < end_) {
      unsigned char b = static_cast<unsigned char>(data_[run]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++run;
    }
    out.append(data_ + pos_, run - pos_);
    pos_ = run;
    // The run may have stopped only because the buffer ended. After a refill a plain byte matches
    // none of the cases below, and the loop starts a new run with it.
    if (!more()) return eof_or_io("a string");
    unsigned char b = static_cast<unsigned char>(data_[pos_]);
    if (b == '"') {
      ++pos_;
      return {};
    }
    if (b == '\\') {
      ++pos_;
      TRY_VOID(read_escape(out));
      continue;
    }
    if (b < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (b >= 0x80) {
      // The buffer may end inside a multi-byte sequence. The result is ignored because near the
      // end of input fewer than 4 bytes can still hold a whole character; the length check
      // decides.
      fill(4);
      size_t n = utf8_length(reinterpret_cast<const unsigned char*>(data_ + pos_), end_ - pos_);
      if (n == 0) return fail("invalid unicode code point");
      out.append(data_ + pos_, n);
      pos_ += n;
    }
  }
}

Result<std::string> Reader::read_string() {
  std::string s;
  TRY_VOID(read_string(s));
  return s;
}

// Compares only the word itself. In "nullx" the x is left for the next read, which refuses it.
Status Reader::read_literal(std::string_view word) {
  if (!fill(word.size())) return eof_or_io("a value");
  if (std::memcmp(data_ + pos_, word.data(), word.size()) != 0) return fail("expected value");
  pos_ += word.size();
  return {};
}

Result<bool> Reader::read_bool() {
  int c = next_byte();
  if (c == 't') {
    TRY_VOID(read_literal("true"));
    return true;
  }
  if (c == 'f') {
    TRY_VOID(read_literal("false"));
    return false;
  }
  return type_error("a boolean");
}

Result<bool> Reader::read_null() {
  int c = next_byte();
  if (c < 0) return eof_or_io("a value");
  if (c != 'n') return false;
  TRY_VOID(read_literal("null"));
  return true;
}

// The text of one number token by the JSON grammar, whatever its kind.
Status Reader::read_number_text(std::string& out) {
  out.clear();
  // Looking at a byte may refill the buffer in the middle of the number, so the token is gathered
  // in out instead of being taken as a slice of the buffer.
  auto at = [&]() -> int {
    if (!more()) return -1;
    return static_cast<unsigned char>(data_[pos_]);
  };
  auto digits = [&]() -> size_t {
    size_t n = 0;
    for (int d = at(); d >= '0' && d <= '9'; d = at()) {
      out.push_back(static_cast<char>(d));
      ++pos_;
      ++n;
    }
    return n;
  };
  int c = at();
  if (c == '-') {
    out.push_back('-');
    ++pos_;
    c = at();
  }
  if (c == '0') {
    out.push_back('0');
    ++pos_;
    c = at();
    // JSON allows no leading zeros: 0 and 0.5 pass, 01 does not.
    if (c >= '0' && c <= '9') return fail("invalid number");
  } else if (c >= '1' && c <= '9') {
    digits();
    c = at();
  } else {
    if (c < 0) return eof_or_io("a number");
    return fail("invalid number");
  }
  if (c == '.') {
    out.push_back('.');
    ++pos_;
    if (digits() == 0) return fail("invalid number");
    c = at();
  }
  if (c == 'e' || c == 'E') {
    // Written in lower case whatever the input had, so that the callers find every exponent by
    // looking for "e".
    out.push_back('e');
    ++pos_;
    c = at();
    if (c == '+' || c == '-') {
      out.push_back(static_cast<char>(c));
      ++pos_;
    }
    if (digits() == 0) return fail("invalid number");
  }
  // A failed read stops the digits just as the end of input does. Without this check, 12345 cut
  // after 123 would pass as a whole number.
  if (!io_error_.empty()) return std::unexpected(io_error_);
  return {};
}

// The quick path for common integers: no copy and no refill. It leaves pos_ alone; a caller that
// accepts the value moves pos_ to end. Eighteen digits stay below 2^63, so the magnitude can be
// cast to int64_t and negated without overflow.
std::optional<Reader::PlainInteger> Reader::plain_integer() const {
  if (!io_error_.empty()) return std::nullopt;
  size_t i = pos_;
  const bool negative = i < end_ && data_[i] == '-';
  if (negative) ++i;
  const size_t first = i;
  uint64_t v = 0;
  // Takes up to 19 digits, one more than is accepted, so that longer numbers are noticed. Nineteen
  // nines still fit in 64 unsigned bits.
  for (; i < end_ && i - first <= 18 && data_[i] >= '0' && data_[i] <= '9'; ++i)
    v = v * 10 + static_cast<uint64_t>(data_[i] - '0');
  const size_t digits = i - first;
  // The last digit may not be the number's last when the buffer ends right after it.
  if (digits == 0 || digits > 18 || i == end_ || (data_[first] == '0' && digits > 1)) return std::nullopt;
  const char next = data_[i];
  if (next == '.' || next == 'e' || next == 'E' || (next >= '0' && next <= '9')) return std::nullopt;
  return PlainInteger{v, negative, i};
}

Result<uint64_t> Reader::read_unsigned(uint64_t max) {
  int c = next_byte();
  if (c != '-' && (c < '0' || c > '9')) return type_error("an unsigned integer");
  // A negative or too large number is not refused here but read again in full below, where the
  // error gets its text.
  if (auto plain = plain_integer(); plain && !plain->negative && plain->magnitude <= max) {
    pos_ = plain->end;
    return plain->magnitude;
  }
  TRY_VOID(read_number_text(scratch_));
  if (scratch_.find_first_of(".e") != std::string::npos)
    return fail(fmt::format("invalid type: floating point `{}`, expected an unsigned integer", scratch_));
  if (scratch_[0] == '-') {
    // Minus zero is the one signed spelling accepted, as its value is 0.
    if (scratch_ == "-0") return 0;
    return fail(fmt::format("invalid value: integer `{}`, expected an unsigned integer", scratch_));
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(scratch_.data(), scratch_.data() + scratch_.size(), v);
  // from_chars reports overflow through ec, so 18446744073709551616 is refused even when max is
  // the largest uint64_t.
  if (ec != std::errc{} || p != scratch_.data() + scratch_.size() || v > max)
    return fail(fmt::format("invalid value: integer `{}` out of range, at most {}", scratch_, max));
  return v;
}

Result<uint64_t> Reader::read_u64() {
  return read_unsigned(std::numeric_limits<uint64_t>::max());
}

Result<int64_t> Reader::read_i64() {
  int c = next_byte();
  if (c != '-' && (c < '0' || c > '9')) return type_error("an integer");
  // The smallest value, -9223372036854775808, has 19 digits and so takes the full reading, where
  // from_chars handles the minus itself.
  if (auto plain = plain_integer()) {
    pos_ = plain->end;
    const auto v = static_cast<int64_t>(plain->magnitude);
    return plain->negative ? -v : v;
  }
  TRY_VOID(read_number_text(scratch_));
  if (scratch_.find_first_of(".e") != std::string::npos)
    return fail(fmt::format("invalid type: floating point `{}`, expected an integer", scratch_));
  int64_t v = 0;
  auto [p, ec] = std::from_chars(scratch_.data(), scratch_.data() + scratch_.size(), v);
  if (ec != std::errc{} || p != scratch_.data() + scratch_.size())
    return fail(
        fmt::format("invalid value: integer `{}` out of range for a signed 64-bit integer", scratch_));
  return v;
}

// Skipped values are checked as strictly as read ones, because the same reads are used. For
// [1,{"a":2}] the stack open goes a, ao, a, empty.
Status Reader::skip_value() {
  // Iterative, so deeply nested input cannot exhaust the stack.
  std::vector<char> open;  // 'a' array, 'o' object
  // Receives the keys, strings and numbers that are thrown away, so that its capacity is reused.
  std::string& s = scratch_;
  for (;;) {
    switch (TRY(peek())) {
      case Kind::Null:
        TRY_VOID(read_literal("null"));
        break;
      case Kind::Bool:
        TRY(read_bool());
        break;
      case Kind::String:
        TRY_VOID(read_string(s));
        break;
      case Kind::Number:
        TRY_VOID(read_number_text(s));
        break;
      case Kind::Array:
        TRY_VOID(begin_array());
        open.push_back('a');
        break;
      case Kind::Object:
        TRY_VOID(begin_object());
        open.push_back('o');
        break;
    }
    // Close what ends here; stop at the next value inside a container, or when all are closed.
    for (;;) {
      if (open.empty()) return {};
      // For an object this also reads the next key, leaving the outer loop at the member's value.
      // On false the reader has already dropped its own flag in first_, and open follows.
      bool more = open.back() == 'a' ? TRY(next_element()) : TRY(next_member(s));
      if (more) break;
      open.pop_back();
    }
  }
}

std::string Reader::unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  std::string list;
  for (size_t i = 0; i < keys.size(); ++i) list += fmt::format("{}`{}`", i ? ", " : "", keys[i]);
  return fmt::format("unknown field `{}`, expected one of {}", key, list);
}

std::string Reader::duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string Reader::missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

// The end counts as reached only if no read failed; a descriptor error also yields -1.
Status Reader::finish() {
  int c = next_byte();
  if (c >= 0) return fail("trailing characters");
  if (!io_error_.empty()) return std::unexpected(io_error_);
  return {};
}

// Adds to out without clearing it. Runs of plain ASCII are copied in one piece.
void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size()) {
      unsigned char b = static_cast<unsigned char>(s[run]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      size_t n = utf8_length(reinterpret_cast<const unsigned char*>(s.data() + i), s.size() - i);
      if (n == 0) {
        // Rare: fall back to the lossy form of the rest.
        std::string rest = text::lossy_utf8(s.substr(i));
        std::string tail;
        // The recursion relies on the lossy text being valid UTF-8, so that it does not come back
        // to this branch.
        append_string(tail, rest);
        // Leaves out the opening quote of tail, as out has its own. The closing quote comes along,
        // hence the return before the one below is added.
        out.append(tail, 1, tail.size() - 1);
        return;
      }
      out.append(s.data() + i, n);
      i += n;
      continue;
    }
    switch (b) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace tessary::json
