// The part container (".aarset"): one source's raw archive stream cut into LZFSE-compressed parts,
// followed by a JSON index sealed with its SHA-256. Layout (integers little-endian):
//
//   0                  8   head magic "TSY2AA01"
//   8                  C1  part 1, then part 2 ... with no gap
//   8 + C1 + ... + Cn  L   the Index as compact JSON
//   size - 48          32  SHA-256 of the L index bytes (raw)
//   size - 16          8   L
//   size - 8           8   end magic "TSY2END1"
//
// index() proves from the head, the trailer and the index alone that the parts tile the file; it never
// reads a part. Pure code apart from the reads of the given file; any thread; nothing is written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "services/throttle.h"

namespace tessary::segmented {

inline constexpr std::string_view kHeadMagic = "TSY2AA01";
inline constexpr std::string_view kEndMagic = "TSY2END1";
inline constexpr uint64_t kTrailerSize = 48;                    // digest, length, end magic
inline constexpr uint64_t kMinFileSize = 8 + kTrailerSize;      // head magic and trailer
inline constexpr uint64_t kMaxIndexBytes = uint64_t{64} << 20;  // 64 MiB
inline constexpr uint64_t kMaxPartRaw = uint64_t{1} << 30;      // 1 GiB
inline constexpr uint64_t kMaxPartCompressed = (uint64_t{1} << 30) + (uint64_t{16} << 20);
inline constexpr uint32_t kVersion = 1;

struct Part {
  uint64_t offset = 0;      // of the part's first byte in the container
  uint64_t compressed = 0;  // length of the part in the container
  uint64_t raw = 0;         // length of its slice of the raw stream
  std::string compressed_sha256;
  std::string raw_sha256;
  bool operator==(const Part&) const = default;
};

struct Index {
  uint32_t version = kVersion;
  uint64_t raw_bytes = 0;  // sum of the parts' raw
  std::vector<Part> parts;
  bool operator==(const Index&) const = default;
};

// An I/O error carrying text (kind Other, never permission-denied).
[[nodiscard]] IoError error(std::string text);
// That error as a failed result.
[[nodiscard]] inline std::unexpected<IoError> fail(std::string text) {
  return std::unexpected(error(std::move(text)));
}

// "Backup abgebrochen" when either cancellation flag is set.
[[nodiscard]] IoStatus cancelled();

// Copies size bytes from fd's position (or from offset at, leaving the position alone) to sink in pieces
// of up to 1 MiB, each after a cancellation check and paced by limiter; the SHA-256 (lower-case hex) of
// what was copied. A file that ends early fails with the end-of-file error.
[[nodiscard]] IoResult<std::string> copy_paced(int fd, uint64_t size,
                                               const std::optional<throttle::Limiter>& limiter,
                                               const std::function<IoStatus(std::span<const char>)>& sink,
                                               std::optional<uint64_t> at = std::nullopt);

// The same into the room into, read from offset at straight into place; between, when given, runs after
// each piece and ends the read with its error.
[[nodiscard]] IoResult<std::string> read_paced(int fd, std::span<char> into,
                                               const std::optional<throttle::Limiter>& limiter, uint64_t at,
                                               const std::function<IoStatus()>& between = {});

// True when the file starts with the head magic (one read of up to 8 bytes); a shorter file is none.
// The error is the system's text of a failed open or read.
[[nodiscard]] Result<bool> is_segmented(const std::string& path);
// The same for an open file, read at offset 0 whatever its position.
[[nodiscard]] Result<bool> is_segmented(int fd);

// The structural check of an open container, read from its current position; the position is left
// anywhere. Errors carry the fixed texts of the check, the JSON reader's messages or the system's.
[[nodiscard]] IoResult<Index> index(int fd);

// The compact JSON of an index, keys in record order.
[[nodiscard]] std::string index_json(const Index& index);

// Parses index JSON strictly: every key required, no repeated or unknown key, nothing after the object.
[[nodiscard]] Result<Index> parse_index(std::string_view json);

// The 48-byte trailer that seals index_bytes: their SHA-256, their length, the end magic.
[[nodiscard]] std::string trailer(std::string_view index_bytes);

}  // namespace tessary::segmented
