// Reading an archive stream entry by entry: each header is parsed and checked (known field types, no
// repeated key, no blob but DAT, XAT and ACL, values in range), then its payload is handed out blob by blob.
// A stream that ends inside an entry, or bytes after the last entry that are not one, fail. Single-threaded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "byte_io.h"
#include "common/error.h"
#include "common/sha256.h"
#include "platform/aa_header.h"

namespace tessary::aatool {

// The keys of an entry's blobs: file data, extended attributes, ACL.
inline constexpr uint32_t kDAT = platform::aa::key("DAT"), kXAT = platform::aa::key("XAT"),
                          kACL = platform::aa::key("ACL");

struct BlobSpan {
  uint32_t key = 0;
  uint64_t size = 0;
};

struct EntryInfo {
  std::string path;  // PAT
  char type = 0;     // TYP as its letter
  std::optional<std::string> link;
  std::optional<uint32_t> mode;
  std::optional<uint32_t> flags;
  std::optional<uint64_t> cluster;
  std::optional<platform::aa::Timespec> mtime;
  std::optional<Sha256Digest> sh2;
  std::optional<uint64_t> dat, xat, acl;  // blob sizes
  std::vector<BlobSpan> blobs;            // in payload order
  uint64_t payload_size = 0;
};

class EntryReader {
 public:
  explicit EntryReader(Source& source) : source_(source) {}

  // The next entry; none at the clean end of the stream. What is left of the previous payload is skipped.
  [[nodiscard]] Result<std::optional<EntryInfo>> next();

  // Exactly buf.size() bytes of the current payload.
  [[nodiscard]] Status read_payload(std::span<uint8_t> buf);
  [[nodiscard]] Status skip_payload(uint64_t n);
  [[nodiscard]] uint64_t payload_left() const { return payload_left_; }

 private:
  Source& source_;
  uint64_t payload_left_ = 0;
  std::vector<uint8_t> header_;
  RawBuffer scratch_;
};

}  // namespace tessary::aatool
