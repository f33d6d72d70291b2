// Streaming JSON for records too large to hold as a tree: a strict pull reader over a text or a file
// descriptor (one fixed buffer, refilled as it is consumed) and the string escaping of the writers.
// The reader accepts exactly RFC 8259 JSON in UTF-8; an integer read refuses fractions, exponents,
// negative values for unsigned reads and values out of range. Errors carry the line and column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessary::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

class Reader {
 public:
  // Containers nested deeper than this are refused: no record of ours nests more than four levels, and
  // a file of nothing but brackets must not cost memory for every one of them.
  static constexpr size_t kMaxDepth = 64;

  // Reads from text, which must outlive the reader.
  explicit Reader(std::string_view text);
  // Reads from an open file descriptor (not owned) through a buffer of buffer_size bytes.
  explicit Reader(int fd, size_t buffer_size = size_t{1} << 20);

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The kind of the next value, after white space.
  [[nodiscard]] Result<Kind> peek();

  [[nodiscard]] Status begin_object();
  // Reads the next member's key and its colon; false when the object ends (its "}" is consumed).
  [[nodiscard]] Result<bool> next_member(std::string& key);

  [[nodiscard]] Status begin_array();
  // True when another element follows; false when the array ends (its "]" is consumed).
  [[nodiscard]] Result<bool> next_element();

  [[nodiscard]] Status read_string(std::string& out);
  [[nodiscard]] Result<std::string> read_string();
  [[nodiscard]] Result<bool> read_bool();
  // True when the next value is null (and consumes it); false leaves the value unread.
  [[nodiscard]] Result<bool> read_null();
  [[nodiscard]] Result<uint64_t> read_u64();
  [[nodiscard]] Result<uint64_t> read_unsigned(uint64_t max);
  [[nodiscard]] Result<int64_t> read_i64();
  [[nodiscard]] Status skip_value();

  // Reads an object of named fields: read_field(i) reads the value of keys[i]. A repeated key fails, so
  // does an absent key whose bit is set in required; an unknown key is skipped, or fails naming the
  // accepted keys when unknown is Unknown::Refuse.
  enum class Unknown { Skip, Refuse };
  template <typename ReadField>
  [[nodiscard]] Status read_record(std::span<const std::string_view> keys, uint64_t required, Unknown unknown,
                                   ReadField&& read_field) {
    TRY_VOID(begin_object());
    uint64_t seen = 0;
    std::string key;
    while (TRY(next_member(key))) {
      size_t i = 0;
      while (i < keys.size() && keys[i] != key) ++i;
      if (i == keys.size()) {
        if (unknown == Unknown::Refuse) return fail(unknown_field(key, keys));
        TRY_VOID(skip_value());
        continue;
      }
      if (seen & (uint64_t{1} << i)) return fail(duplicate_field(key));
      seen |= uint64_t{1} << i;
      TRY_VOID(read_field(i));
    }
    for (size_t i = 0; i < keys.size(); ++i)
      if ((required & ~seen) & (uint64_t{1} << i)) return fail(missing_field(keys[i]));
    return {};
  }

  // The texts of the record errors.
  [[nodiscard]] static std::string unknown_field(std::string_view key,
                                                 std::span<const std::string_view> keys);
  [[nodiscard]] static std::string duplicate_field(std::string_view key);
  [[nodiscard]] static std::string missing_field(std::string_view key);

  // Bytes of input consumed so far.
  [[nodiscard]] uint64_t offset() const { return base_ + pos_; }

  // Only white space may follow.
  [[nodiscard]] Status finish();

  // msg followed by the position of the last token read: "{msg} at line {l} column {c}".
  [[nodiscard]] std::string error(std::string_view msg) const;
  [[nodiscard]] std::unexpected<std::string> fail(std::string_view msg) const;

 private:
  bool fill(size_t need);                         // at least need bytes from pos_, unless the input ends
  bool more() { return pos_ < end_ || fill(1); }  // a byte at pos_, unless the input ends
  int next_byte();                                // after white space, or -1 at the end (not consumed)
  // A plain integer (an optional minus, 1 to 18 digits, no leading zero, fraction or exponent) that the
  // buffer holds whole at pos_, with where it ends; none for anything else, which the full reading takes.
  struct PlainInteger {
    uint64_t magnitude;
    bool negative;
    size_t end;
  };
  [[nodiscard]] std::optional<PlainInteger> plain_integer() const;
  [[nodiscard]] Status expect(char c, std::string_view what);
  [[nodiscard]] Status open_container(char c, std::string_view what);
  [[nodiscard]] std::unexpected<std::string> eof_or_io(std::string_view what) const;
  [[nodiscard]] std::unexpected<std::string> type_error(std::string_view expected);
  [[nodiscard]] Status read_literal(std::string_view word);
  [[nodiscard]] Status read_number_text(std::string& out);
  [[nodiscard]] Status read_escape(std::string& out);
  [[nodiscard]] Status read_hex4(uint32_t& out);

  const char* data_ = nullptr;
  size_t pos_ = 0;
  size_t end_ = 0;
  int fd_ = -1;
  std::vector<char> buffer_;
  std::string io_error_;
  bool eof_ = false;
  uint64_t base_ = 0;  // input offset of data_[0]
  uint64_t line_ = 1;
  uint64_t line_start_ = 0;  // input offset of the current line's first byte
  std::vector<bool> first_;  // per open container: no element read yet
  std::string scratch_;
};

// Appends s as a JSON string: quotes, backslashes and control characters escaped (\b \f \n \r \t,
// others as \u00xx), everything else as UTF-8; invalid UTF-8 is replaced by U+FFFD.
void append_string(std::string& out, std::string_view s);

}  // namespace tessary::json
