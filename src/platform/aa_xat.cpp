/*
 * Packs attribute names and values into one flat byte string and unpacks it again. Both directions
 * hold names to the same limits and stop at the first bad record, so a caller gets the whole
 * result or an error.
 */
#include "platform/aa_xat.h"

#include <cstring>

namespace tessary::platform::aa {

Result<std::vector<uint8_t>> encode_xat(std::span<const XattrRecord> records) {
  std::vector<uint8_t> out;
  for (const auto& r : records) {
    if (r.name.empty() || r.name.size() > kMaxXattrNameSize || r.name.find('\0') != std::string::npos)
      return fail_text("invalid extended attribute name");
    // Name "ab" with value "xyz" gives 4 + 2 + 1 + 3 = 10. The sum is 64-bit so the check below
    // sees an oversized record before its size is cut to four bytes.
    uint64_t size = 4 + uint64_t(r.name.size()) + 1 + r.value.size();
    if (size > UINT32_MAX) return fail_text("extended attribute too large");
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(size >> (8 * i)));
    out.insert(out.end(), r.name.begin(), r.name.end());
    out.push_back(0);
    out.insert(out.end(), r.value.begin(), r.value.end());
  }
  return out;
}

Result<std::vector<XattrRecord>> decode_xat(std::span<const uint8_t> blob) {
  std::vector<XattrRecord> out;
  size_t pos = 0;
  while (pos < blob.size()) {
    size_t remaining = blob.size() - pos;
    if (remaining < 5) return fail_text("truncated extended attribute record");
    const uint8_t* p = blob.data() + pos;
    uint32_t size = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    if (size < 5 || size > remaining) return fail_text("invalid extended attribute record size");
    const uint8_t* name = p + 4;
    const void* nul = std::memchr(name, 0, size - 4);
    if (nul == nullptr) return fail_text("extended attribute name without its end");
    size_t name_len = size_t(static_cast<const uint8_t*>(nul) - name);
    if (name_len == 0 || name_len > kMaxXattrNameSize) return fail_text("invalid extended attribute name");
    const char* chars = reinterpret_cast<const char*>(name);
    // The search for the NUL covered size - 4 bytes, so name_len is at most size - 5 and the value
    // length cannot wrap: size 10 and name_len 2 leave 3.
    out.push_back({std::string(chars, name_len), std::string(chars + name_len + 1, size - 5 - name_len)});
    pos += size;
  }
  return out;
}

}  // namespace tessary::platform::aa
