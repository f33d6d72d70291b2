// Apple Archive entry headers ("AA01"): building, encoding and parsing.
//
// An encoded header is "AA01", a u16 LE total size (these 6 bytes counted), then fields: a three-letter key
// packed little-endian, one subtype byte and the value. The blob fields' data follows the header as the
// entry's payload, in field order. Parsing keeps unknown and duplicate keys and refuses every length that
// does not fit. Pure in-memory code: no threads, nothing on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessary::platform::aa {

inline constexpr size_t kHeaderPrefixSize = 6;
inline constexpr size_t kMaxHeaderSize = 65535;

// A key packed the way the format stores it: first letter in the low byte ("ACL" is 0x4C4341).
[[nodiscard]] constexpr uint32_t key(std::string_view letters) {
  return letters.size() != 3 ? 0
                             : uint32_t(uint8_t(letters[0])) | uint32_t(uint8_t(letters[1])) << 8 |
                                   uint32_t(uint8_t(letters[2])) << 16;
}
[[nodiscard]] std::string key_letters(uint32_t packed);

enum class FieldType : uint8_t { Flag = 0, UInt = 1, String = 2, Hash = 3, Timespec = 4, Blob = 5 };
enum class HashFunction : uint8_t { Crc32 = 1, Sha1 = 2, Sha256 = 3, Sha384 = 4, Sha512 = 5 };

// Digest length in bytes of a hash function.
[[nodiscard]] size_t digest_size(HashFunction f);

struct Timespec {
  int64_t sec = 0;
  uint32_t nsec = 0;
  bool operator==(const Timespec&) const = default;
};

struct BlobRef {
  uint64_t size = 0;
  uint64_t offset = 0;  // within the payload that follows the header
};

struct HashValue {
  HashFunction function = HashFunction::Sha256;
  std::vector<uint8_t> digest;
};

// Whether prefix starts with the header magic "AA01".
[[nodiscard]] bool has_magic(std::span<const uint8_t> prefix);

// The total header size announced by its first 6 bytes, after checking the magic; refuses sizes below 6.
[[nodiscard]] Result<size_t> header_size_from_prefix(std::span<const uint8_t> prefix);

class Header {
 public:
  Header();  // empty: "AA01" and the size only

  // Parses complete header bytes (exactly as many as the size field says).
  [[nodiscard]] static Result<Header> parse(std::span<const uint8_t> bytes);

  [[nodiscard]] size_t field_count() const { return fields_.size(); }
  [[nodiscard]] uint32_t key(size_t index) const { return fields_[index].key; }
  [[nodiscard]] FieldType type(size_t index) const { return fields_[index].type; }
  [[nodiscard]] char subtype(size_t index) const { return fields_[index].subtype; }
  [[nodiscard]] std::optional<size_t> index_of(uint32_t key) const;  // first field with that key
  // The smallest key that appears more than once; none when every key is unique.
  [[nodiscard]] std::optional<uint32_t> repeated_key() const;

  // Typed getters; each fails when the index is out of range or the field has another type.
  [[nodiscard]] Result<uint64_t> get_uint(size_t index) const;
  [[nodiscard]] Result<std::string> get_string(size_t index) const;
  [[nodiscard]] Result<Timespec> get_timespec(size_t index) const;
  [[nodiscard]] Result<BlobRef> get_blob(size_t index) const;
  [[nodiscard]] Result<HashValue> get_hash(size_t index) const;

  // Sum of the blob sizes: the payload that follows the header.
  [[nodiscard]] uint64_t payload_size() const { return payload_size_; }

  // Appending fields; each fails (leaving the header unchanged) when the encoding would pass 65,535 bytes.
  [[nodiscard]] Status append_flag(uint32_t key);
  [[nodiscard]] Status append_uint(uint32_t key, uint64_t value);  // smallest of 1, 2, 4, 8 bytes
  [[nodiscard]] Status append_string(uint32_t key, std::string_view value);
  [[nodiscard]] Status append_timespec(uint32_t key, Timespec value);  // seconds and nanoseconds
  [[nodiscard]] Status append_seconds(uint32_t key, int64_t seconds);
  [[nodiscard]] Status append_blob(uint32_t key, uint64_t size);  // smallest of u16, u32, u64 sizes
  [[nodiscard]] Status append_hash(uint32_t key, HashFunction function, std::span<const uint8_t> digest);

  [[nodiscard]] std::span<const uint8_t> encoded() const { return bytes_; }
  [[nodiscard]] size_t encoded_size() const { return bytes_.size(); }

 private:
  struct Field {
    uint32_t key;
    char subtype;
    FieldType type;
    uint32_t value_pos;  // offset of the value within bytes_
    uint32_t value_len;
    uint64_t blob_size;
    uint64_t blob_offset;
  };

  [[nodiscard]] Status append_raw(uint32_t key, char subtype, std::span<const uint8_t> value);
  [[nodiscard]] Result<const Field*> field(size_t index, FieldType want) const;

  std::vector<uint8_t> bytes_;
  std::vector<Field> fields_;
  uint64_t payload_size_ = 0;
};

}  // namespace tessary::platform::aa
