// ManifestEntry: one file-system entry of a backed-up source, and its one JSON form (compact, 17 keys
// in field order). The manifest writer and reader stream: records are serialised into a bounded
// buffer handed to a sink, and parsed straight from the input into records, with no JSON tree.
// Pure code; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_stream.h"
#include "common/sha256.h"

namespace tessary {

struct ManifestEntry {
  std::string p;     // path below the scanned root, "/"-joined; "" for the root itself
  uint64_t s = 0;    // size of a regular file, else 0
  std::string kind;  // "file", "dir" or "link"
  DigestText hash;   // SHA-256 of a file's content, lower-case hex; "" otherwise
  std::optional<std::vector<uint8_t>> link;  // a link's target bytes; none for other kinds
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t m = 0;   // modification time, seconds
  int64_t mn = 0;  // and nanoseconds
  int64_t c = 0;   // status-change time, seconds
  int64_t cn = 0;  // and nanoseconds
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t flags = 0;                         // BSD file flags
  std::map<std::string, std::string> xattrs;  // name -> SHA-256 of the value, in byte order of names
  std::string acl;                            // extended ACL text; "" when none

  // All 17 fields equal, byte for byte and number for number.
  [[nodiscard]] bool eq(const ManifestEntry& other) const;
  bool operator==(const ManifestEntry&) const = default;
  [[nodiscard]] ManifestEntry clone() const { return *this; }
};

// Appends the compact JSON object of e.
void append_manifest_entry(std::string& out, const ManifestEntry& e);
[[nodiscard]] std::string to_json(const ManifestEntry& e);

// Reads one record object: every key but `link` required, no unknown or repeated key.
[[nodiscard]] Status read_manifest_entry(json::Reader& in, ManifestEntry& out);
[[nodiscard]] Result<ManifestEntry> parse_manifest_entry(std::string_view text);

// A manifest: one JSON array of records. The writer hands the text to sink in pieces of about
// chunk bytes and stops at the first failing piece.
using ChunkSink = std::function<Status(std::string_view)>;
[[nodiscard]] Status write_manifest(const std::vector<ManifestEntry>& entries, const ChunkSink& sink,
                                    size_t chunk = size_t{1} << 20);
[[nodiscard]] std::string manifest_to_json(const std::vector<ManifestEntry>& entries);

// Reads a whole manifest document (nothing but white space may follow the array); fails as a whole
// on the first bad record. With the input's total size the list is sized from the bytes per record
// seen so far, instead of growing by doubling.
[[nodiscard]] Result<std::vector<ManifestEntry>> read_manifest(json::Reader& in, uint64_t input_size = 0);
[[nodiscard]] Result<std::vector<ManifestEntry>> parse_manifest(std::string_view text);

}  // namespace tessary
