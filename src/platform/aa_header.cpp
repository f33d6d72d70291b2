/*
 * Reads and builds AA01 headers: a 4-byte magic, a 2-byte little-endian total size, then fields of
 * a 3-letter key, a subtype character and a value. bytes_ holds the raw header and fields_ indexes
 * it by offset, so the getters decode most values only when asked. parse fills both from given
 * bytes; the append methods encode a value and go through append_raw, which keeps bytes, size
 * field, index and payload size in step. For a blob the header holds only the size, and its offset
 * is the sum of the sizes of the blobs before it.
 */
#include "platform/aa_header.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tessary::platform::aa {
namespace {

constexpr uint8_t kMagic[4] = {'A', 'A', '0', '1'};

// n may be at most 8. The bytes 2C 01 give 0x2C | (0x01 << 8) = 300.
uint64_t load_le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

void store_le(uint8_t* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The fixed value length of a subtype, 0 for a flag; nullopt for strings (length-prefixed) and unknown
// subtypes.
struct SubtypeInfo {
  FieldType type;
  size_t length;  // value bytes, for strings the length prefix only
};

// This table is the one place that ties a subtype to its width: parse relies on it to step over a
// value, and digest_size takes the digest lengths from it.
std::optional<SubtypeInfo> subtype_info(char c) {
  switch (c) {
    case '*':
      return SubtypeInfo{FieldType::Flag, 0};
    case '1':
      return SubtypeInfo{FieldType::UInt, 1};
    case '2':
      return SubtypeInfo{FieldType::UInt, 2};
    case '4':
      return SubtypeInfo{FieldType::UInt, 4};
    case '8':
      return SubtypeInfo{FieldType::UInt, 8};
    case 'P':
      return SubtypeInfo{FieldType::String, 2};
    case 'A':
      return SubtypeInfo{FieldType::Blob, 2};
    case 'B':
      return SubtypeInfo{FieldType::Blob, 4};
    case 'C':
      return SubtypeInfo{FieldType::Blob, 8};
    case 'S':
      return SubtypeInfo{FieldType::Timespec, 8};
    case 'T':
      return SubtypeInfo{FieldType::Timespec, 12};
    case 'F':
      return SubtypeInfo{FieldType::Hash, 4};
    case 'G':
      return SubtypeInfo{FieldType::Hash, 20};
    case 'H':
      return SubtypeInfo{FieldType::Hash, 32};
    case 'I':
      return SubtypeInfo{FieldType::Hash, 48};
    case 'J':
      return SubtypeInfo{FieldType::Hash, 64};
    default:
      return std::nullopt;
  }
}

std::optional<HashFunction> hash_of_subtype(char c) {
  switch (c) {
    case 'F':
      return HashFunction::Crc32;
    case 'G':
      return HashFunction::Sha1;
    case 'H':
      return HashFunction::Sha256;
    case 'I':
      return HashFunction::Sha384;
    case 'J':
      return HashFunction::Sha512;
    default:
      return std::nullopt;
  }
}

char subtype_of_hash(HashFunction f) {
  switch (f) {
    case HashFunction::Crc32:
      return 'F';
    case HashFunction::Sha1:
      return 'G';
    case HashFunction::Sha256:
      return 'H';
    case HashFunction::Sha384:
      return 'I';
    case HashFunction::Sha512:
      return 'J';
  }
  return 0;
}

}  // namespace

std::string key_letters(uint32_t packed) {
  std::string s(3, '\0');
  // The first letter sits in the lowest byte: 0x544150 gives 'P' (0x50), 'A' (0x41), 'T' (0x54).
  for (int i = 0; i < 3; ++i) s[i] = char(packed >> (8 * i));
  return s;
}

size_t digest_size(HashFunction f) {
  auto info = subtype_info(subtype_of_hash(f));
  return info ? info->length : 0;
}

bool has_magic(std::span<const uint8_t> prefix) {
  return prefix.size() >= 4 && std::memcmp(prefix.data(), kMagic, 4) == 0;
}

Result<size_t> header_size_from_prefix(std::span<const uint8_t> prefix) {
  if (prefix.size() < kHeaderPrefixSize || !has_magic(prefix)) return fail_text("not an AA01 header");
  size_t size = load_le(prefix.data() + 4, 2);
  // The size counts the whole header including these 6 bytes, so a smaller value cannot be right.
  if (size < kHeaderPrefixSize) return fail_text("AA01 header size below 6");
  return size;
}

// Sorting a copy of the keys puts equal ones side by side; with several repeated keys the
// numerically smallest is returned. parse and append_raw accept repeats, so a caller that needs
// unique keys has to ask here.
std::optional<uint32_t> Header::repeated_key() const {
  std::vector<uint32_t> keys(fields_.size());
  for (size_t i = 0; i < fields_.size(); ++i) keys[i] = fields_[i].key;
  std::sort(keys.begin(), keys.end());
  auto twice = std::adjacent_find(keys.begin(), keys.end());
  if (twice == keys.end()) return std::nullopt;
  return *twice;
}

Header::Header() {
  bytes_.assign(kMagic, kMagic + 4);
  // These two bytes are the size field, 6 for a header without fields; append_raw rewrites it with
  // each field.
  bytes_.push_back(6);
  bytes_.push_back(0);
}

Result<Header> Header::parse(std::span<const uint8_t> bytes) {
  size_t size = TRY(header_size_from_prefix(bytes));
  if (size != bytes.size())
    return fail_text(fmt::format("AA01 header size {} does not match its {} bytes", size, bytes.size()));
  Header h;
  // The offsets in fields_ refer to this copy, so the caller's bytes need not outlive the call.
  h.bytes_.assign(bytes.begin(), bytes.end());
  const uint8_t* p = h.bytes_.data();
  size_t pos = kHeaderPrefixSize;
  while (pos < size) {
    // pos never passes size, so size - pos cannot wrap; each check comes before the read it
    // guards.
    if (size - pos < 4) return fail_text("truncated AA01 field key");
    uint32_t k = uint32_t(load_le(p + pos, 3));
    char sub = char(p[pos + 3]);
    pos += 4;
    auto info = subtype_info(sub);
    if (!info) return fail_text(fmt::format("unknown AA01 field subtype in {}", key_letters(k)));
    if (size - pos < info->length) return fail_text(fmt::format("truncated AA01 field {}", key_letters(k)));
    Field f{k, sub, info->type, uint32_t(pos), uint32_t(info->length), 0, 0};
    if (info->type == FieldType::String) {
      size_t len = load_le(p + pos, 2);
      // At least 2 bytes remain after the check above, so the subtraction cannot wrap. A prefix of
      // 5 gives a value_len of 7, the prefix included.
      if (size - pos - 2 < len) return fail_text(fmt::format("truncated AA01 string {}", key_letters(k)));
      f.value_len = uint32_t(2 + len);
    } else if (info->type == FieldType::Blob) {
      f.blob_size = load_le(p + pos, info->length);
      // A blob starts where the previous ones end: blobs of 10 and 20 bytes get the offsets 0 and
      // 10, and the payload size becomes 30.
      f.blob_offset = h.payload_size_;
      if (f.blob_size > UINT64_MAX - h.payload_size_) return fail_text("AA01 payload size overflows");
      h.payload_size_ += f.blob_size;
    }
    pos += f.value_len;
    h.fields_.push_back(f);
  }
  return h;
}

// Returns the first match; later fields with the same key can be reached by index only.
std::optional<size_t> Header::index_of(uint32_t k) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].key == k) return i;
  return std::nullopt;
}

// The typed getters pass through this check, so a wrong index or type becomes an error and not a
// misread value. The pointer goes into fields_ and holds only until the next append.
Result<const Header::Field*> Header::field(size_t index, FieldType want) const {
  if (index >= fields_.size()) return fail_text("no such AA01 field");
  const Field& f = fields_[index];
  if (f.type != want) return fail_text(fmt::format("AA01 field {} has another type", key_letters(f.key)));
  return &f;
}

Result<uint64_t> Header::get_uint(size_t index) const {
  const Field* f = TRY(field(index, FieldType::UInt));
  return load_le(bytes_.data() + f->value_pos, f->value_len);
}

Result<std::string> Header::get_string(size_t index) const {
  const Field* f = TRY(field(index, FieldType::String));
  const char* s = reinterpret_cast<const char*>(bytes_.data() + f->value_pos + 2);
  return std::string(s, f->value_len - 2);
}

Result<Timespec> Header::get_timespec(size_t index) const {
  const Field* f = TRY(field(index, FieldType::Timespec));
  const uint8_t* p = bytes_.data() + f->value_pos;
  Timespec t;
  t.sec = int64_t(load_le(p, 8));
  // Only the 12-byte 'T' form carries nanoseconds; for 'S' nsec keeps the default of Timespec.
  if (f->value_len == 12) t.nsec = uint32_t(load_le(p + 8, 4));
  return t;
}

Result<BlobRef> Header::get_blob(size_t index) const {
  const Field* f = TRY(field(index, FieldType::Blob));
  return BlobRef{f->blob_size, f->blob_offset};
}

Result<HashValue> Header::get_hash(size_t index) const {
  const Field* f = TRY(field(index, FieldType::Hash));
  const uint8_t* p = bytes_.data() + f->value_pos;
  const auto function = hash_of_subtype(f->subtype);
  if (!function) return fail_text("unknown AA01 hash subtype");
  return HashValue{*function, std::vector<uint8_t>(p, p + f->value_len)};
}

// value must have the length its subtype demands, which the typed append methods ensure. All
// refusals come before the first change, so a refused append leaves the header as it was.
Status Header::append_raw(uint32_t k, char sub, std::span<const uint8_t> value) {
  if ((k >> 24) != 0) return fail_text("AA01 key is not three letters");
  size_t pos = bytes_.size() + 4;
  size_t new_size = pos + value.size();
  if (new_size > kMaxHeaderSize) return fail_text("AA01 header would exceed 65535 bytes");
  const auto found = subtype_info(sub);
  if (!found) return fail_text("unknown AA01 field subtype");
  const auto info = *found;
  Field f{k, sub, info.type, uint32_t(pos), uint32_t(value.size()), 0, 0};
  if (info.type == FieldType::Blob) {
    f.blob_size = load_le(value.data(), value.size());
    f.blob_offset = payload_size_;
    if (f.blob_size > UINT64_MAX - payload_size_) return fail_text("AA01 payload size overflows");
    payload_size_ += f.blob_size;
  }
  uint8_t head[4];
  store_le(head, k, 3);
  head[3] = uint8_t(sub);
  bytes_.insert(bytes_.end(), head, head + 4);
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  // bytes_.data() is taken after the inserts, since they may move the buffer.
  store_le(bytes_.data() + 4, new_size, 2);
  fields_.push_back(f);
  return {};
}

Status Header::append_flag(uint32_t k) {
  return append_raw(k, '*', {});
}

Status Header::append_uint(uint32_t k, uint64_t value) {
  uint8_t buf[8];
  // The width is also the subtype digit: 300 needs 2 bytes, so the field gets subtype '2' and the
  // bytes 2C 01.
  size_t n = value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFFFF ? 4 : 8;
  store_le(buf, value, n);
  return append_raw(k, char('0' + n), {buf, n});
}

Status Header::append_string(uint32_t k, std::string_view value) {
  if (value.size() > 0xFFFF) return fail_text("AA01 string longer than 65535 bytes");
  std::vector<uint8_t> buf(2 + value.size());
  store_le(buf.data(), value.size(), 2);
  if (!value.empty()) std::memcpy(buf.data() + 2, value.data(), value.size());
  return append_raw(k, 'P', buf);
}

Status Header::append_timespec(uint32_t k, Timespec value) {
  if (value.nsec >= 1000000000) return fail_text("AA01 nanoseconds out of range");
  uint8_t buf[12];
  store_le(buf, uint64_t(value.sec), 8);
  store_le(buf + 8, value.nsec, 4);
  return append_raw(k, 'T', buf);
}

Status Header::append_seconds(uint32_t k, int64_t seconds) {
  uint8_t buf[8];
  store_le(buf, uint64_t(seconds), 8);
  return append_raw(k, 'S', buf);
}

Status Header::append_blob(uint32_t k, uint64_t size) {
  uint8_t buf[8];
  // The blob subtypes start at 2 bytes: a size of 5 still takes 2 and 'A', while 70000 exceeds
  // 0xFFFF and takes 4 and 'B'.
  size_t n = size <= 0xFFFF ? 2 : size <= 0xFFFFFFFF ? 4 : 8;
  store_le(buf, size, n);
  return append_raw(k, n == 2 ? 'A' : n == 4 ? 'B' : 'C', {buf, n});
}

Status Header::append_hash(uint32_t k, HashFunction function, std::span<const uint8_t> digest) {
  char sub = subtype_of_hash(function);
  if (sub == 0) return fail_text("unknown AA01 hash function");
  if (digest.size() != digest_size(function)) return fail_text("AA01 digest has the wrong length");
  return append_raw(k, sub, digest);
}

}  // namespace tessary::platform::aa
