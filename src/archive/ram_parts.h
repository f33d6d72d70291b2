// Parts of a part container made and read back in memory: a part is the archive tool's LZFSE form
// ("pbze") of a raw single-entry archive, one header (TYP 70, PAT "payload", DAT blob) followed by the
// payload. ready() says whether memory may be used now, encode/decode turn payload bytes into a part and
// back with every check, convert runs "aa convert" over a buffer.
//
// Threads: convert reads the tool's output on the caller's thread through a ChildStream, whose two
// threads feed its input and drain its standard error and are joined before it returns. Several
// conversions may run at once on different threads. Everything lives in memory and is bounded: payloads
// of at most 128 MiB, tool output of at most 128 MiB + 256 KiB, 64 KiB of collected error text. Nothing
// on disk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/reader.h"

namespace tessary::ram_parts {

using Bytes = std::vector<uint8_t>;

inline constexpr uint64_t kMaxPayload = uint64_t{128} << 20;
inline constexpr uint64_t kMaxOutput = (uint64_t{128} << 20) + (uint64_t{256} << 10);
inline constexpr uint64_t kPayloadSlack = uint64_t{128} << 10;
inline constexpr uint64_t kMaxMetadataBlob = uint64_t{64} << 10;
inline constexpr uint64_t kMinPhysical = uint64_t{8} << 30;
inline constexpr uint64_t kMinAvailable = uint64_t{2} << 30;

// An I/O error of kind Other carrying text.
[[nodiscard]] IoError error(std::string text);

// Whether parts may be handled in memory now: at least 8 GiB of physical memory and at least 2 GiB
// available (free + inactive / 2 + purgeable). Read afresh on every call.
[[nodiscard]] bool ready();

// Makes ready() answer answer while it lives (tests choose the memory or the disk road with it).
class ScopedReadyOverride {
 public:
  explicit ScopedReadyOverride(bool answer);
  ~ScopedReadyOverride();
  ScopedReadyOverride(const ScopedReadyOverride&) = delete;
  ScopedReadyOverride& operator=(const ScopedReadyOverride&) = delete;

 private:
  std::optional<bool> previous_;
};

// The compressed part that carries payload.
[[nodiscard]] IoResult<Bytes> encode(std::span<const uint8_t> payload);

// The header of the raw single-entry archive whose payload is payload_size bytes long.
[[nodiscard]] IoResult<Bytes> payload_header(uint64_t payload_size);

// The payload of a compressed part, which must carry exactly expected_size bytes whose SHA-256 is
// expected_sha256 (64 lower-case hex characters, compared byte for byte).
[[nodiscard]] IoResult<Bytes> decode(Bytes part, uint64_t expected_size, std::string_view expected_sha256);

// decode over a part that the caller keeps (read in place), into room: a buffer of an earlier decode
// whose memory is used again (its pages are already there); an empty room takes fresh memory.
[[nodiscard]] IoResult<Bytes> decode_into(std::shared_ptr<const Bytes> part, uint64_t expected_size,
                                          std::string_view expected_sha256, Bytes room);

// decode_into and check over a part whose compressed bytes come from part, read on the tool's input
// thread as the tool takes them; the magic check of the bytes is the caller's, and so is anything part
// itself ran into while reading (it keeps that account).
[[nodiscard]] IoResult<Bytes> decode_streamed(std::shared_ptr<Reader> part, uint64_t expected_size,
                                              std::string_view expected_sha256, Bytes room);
[[nodiscard]] IoStatus check_streamed(std::shared_ptr<Reader> part, uint64_t expected_size,
                                      std::string_view expected_sha256);

// The checks of decode without keeping the payload: the tool's output is checked as it streams past, so
// only the part itself is held.
[[nodiscard]] IoStatus check(std::shared_ptr<const Bytes> part, uint64_t expected_size,
                             std::string_view expected_sha256);

// The verdict of check over the raw archive raw arriving in pieces of piece bytes.
[[nodiscard]] IoStatus check_raw(std::span<const uint8_t> raw, size_t piece, uint64_t expected_size,
                                 std::string_view expected_sha256);

// Checks and unpacks the raw single-entry archive (the decoded form of a part).
[[nodiscard]] IoResult<Bytes> payload_from_raw(std::span<const uint8_t> raw, uint64_t expected_size,
                                               std::string_view expected_sha256);

// Runs "aa convert -a {algorithm} -b 1m -t 2" with input on its standard input; the tool's output.
// algorithm: "lzfse" or "raw".
[[nodiscard]] IoResult<Bytes> convert(Bytes input, std::string_view algorithm);

// convert over input that the caller may keep: the tool reads it in place, without a copy. The output
// goes into room when its capacity holds the largest answer, else into fresh memory.
[[nodiscard]] IoResult<Bytes> convert_shared(std::shared_ptr<const Bytes> input, std::string_view algorithm,
                                             Bytes room = {});

}  // namespace tessary::ram_parts
