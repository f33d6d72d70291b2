// Archive stream verifier: reads a raw (uncompressed) Apple Archive stream in one forward pass and proves
// it entry by entry against a source's manifest: every entry once and nothing else, with the recorded
// type, permission bits, flags, times, link target, hard-link relations, data and attribute digests and
// ACL. Runs on the calling thread; its only files are short-lived ACL probe folders in the temporary
// folder, removed before each entry is done.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/reader.h"
#include "platform/aa_acl_blob.h"
#include "store/manifest_entry.h"

namespace tessary::native_stream {

inline constexpr size_t kHashPiece = size_t{1} << 20;
inline constexpr size_t kMaxProblemLines = 10;

// A read buffer in front of a byte reader, so that small reads (header prefixes, attribute names one byte
// at a time) cost no call of the source each. Large reads go straight to the source once the buffer is
// drained. Reads ahead of the caller by at most one buffer.
class BufferedReader final : public Reader {
 public:
  explicit BufferedReader(Reader& source, size_t capacity = size_t{256} << 10);
  [[nodiscard]] IoResult<size_t> read(std::span<char> buf) override;
  // Exactly buf.size() bytes; an UnexpectedEof error when the stream ends first.
  [[nodiscard]] IoStatus read_exact(std::span<char> buf);
  // Bytes a read can take without calling the source.
  [[nodiscard]] size_t buffered() const { return len_ - pos_; }

 private:
  Reader& source_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Ok when stream holds exactly the manifest's entries below root; else one error text (several problem
// lines joined by line feeds when entries differ from their records).
[[nodiscard]] Status verify(Reader& stream, std::string_view root,
                            const std::vector<ManifestEntry>& manifest);

// Lower-case hex SHA-256 of the next size bytes of stream, read in pieces of at most 1 MiB with a
// cancellation check before each.
[[nodiscard]] Result<std::string> hash_blob(Reader& stream, uint64_t size);

// The ACL text that reading an object of kind ("dir", "file", "link") carrying the ACL blob reports.
[[nodiscard]] Result<std::string> acl_text(const platform::aa::AclBlob& blob, std::string_view kind);

}  // namespace tessary::native_stream
