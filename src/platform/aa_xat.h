// The XAT blob of an Apple Archive entry: extended attributes as records back to back, each a u32 LE record
// size (counting the whole record), the name, one NUL byte and the value. Pure in-memory code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace tessary::platform::aa {

inline constexpr size_t kMaxXattrNameSize = 4096;

struct XattrRecord {
  std::string name;  // 1 to 4096 bytes, no NUL
  std::string value;
  bool operator==(const XattrRecord&) const = default;
};

[[nodiscard]] Result<std::vector<uint8_t>> encode_xat(std::span<const XattrRecord> records);

// Refuses a record size below 5 or past the blob's end, a name without its NUL inside the record, an empty
// or overlong name, and a tail too short for a record. Duplicate names are kept, in blob order.
[[nodiscard]] Result<std::vector<XattrRecord>> decode_xat(std::span<const uint8_t> blob);

}  // namespace tessary::platform::aa
