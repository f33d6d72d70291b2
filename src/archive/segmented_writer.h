// The part container writer: turns one source into a part container in a single pass. The archive
// tool's raw stream is read by the stream verifier through a tee that first hands every byte to a
// writer; the writer cuts the stream into parts, compresses each part (in memory when the machine has
// room, otherwise through a spool file and the archive tool in the temporary folder), appends it to the
// container and reads it back. After the verified end of the stream the index and trailer are
// appended, the container is checked by its index and moved to the destination, never over an entry
// that is already there.
//
// Threads: the build runs on the caller's thread. A full memory part is compressed on a thread of its
// own while the stream fills the next part; at most two parts are in flight, and the caller's thread
// appends and reads back each part in order. The other threads are the archive tool's error reader, the
// in-memory codec's feeder and error reader, and one thread hashing the bytes a part takes and one
// hashing each compressed part as it is copied. Progress goes to the caller's reporter. On disk a build only
// ever leaves the finished container at the destination: the build folder beside it, the spool folder and
// every check folder are removed on every path, and a failed build leaves the destination absent.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/ram_parts.h"
#include "common/error.h"
#include "store/manifest_entry.h"

namespace tessary::segmented {

inline constexpr uint64_t kMemoryPartLimit = uint64_t{128} << 20;  // 128 MiB
inline constexpr uint64_t kDiskPartLimit = uint64_t{1} << 30;      // 1 GiB

// Builds the container of source at destination (which must not exist; its folder must). root and
// manifest go to the stream verifier unchanged. A refusal while the screen is locked repeats the whole
// build after the unlock.
[[nodiscard]] Status create(const std::string& source, const std::string& destination, std::string_view root,
                            const std::vector<ManifestEntry>& manifest);

// Replacements of the outside world for tests; production leaves them empty.
struct WriterSeams {
  // Answers in place of ram_parts::ready, given the raw bytes the writer has taken so far.
  std::function<bool(uint64_t taken)> ready;
  // Runs in place of ram_parts::encode.
  std::function<IoResult<ram_parts::Bytes>(std::span<const uint8_t>)> encode;
  uint64_t memory_limit = kMemoryPartLimit;
  uint64_t disk_limit = kDiskPartLimit;
};

// Installs seams for the builds that start while it lives.
class ScopedWriterSeams {
 public:
  explicit ScopedWriterSeams(WriterSeams seams);
  ~ScopedWriterSeams();
  ScopedWriterSeams(const ScopedWriterSeams&) = delete;
  ScopedWriterSeams& operator=(const ScopedWriterSeams&) = delete;
};

}  // namespace tessary::segmented
