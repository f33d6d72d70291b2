/*
 * Assembles part containers in memory: raw data is encoded into parts, an index is computed from
 * them, and everything is joined into one byte string. Index and bytes are separate steps, so a
 * test can alter the index and still get a trailer computed from the altered text.
 */
#include "support/container_builder.h"

#include <gtest/gtest.h>

#include "archive/ram_parts.h"
#include "common/sha256.h"

namespace tessary::testing {

ContainerPart encoded_part(std::string raw) {
  ram_parts::Bytes payload(raw.begin(), raw.end());
  auto part = ram_parts::encode(payload);
  EXPECT_TRUE(part) << part.error().text;
  // EXPECT does not stop the test, so a failed encoding still yields a part, with empty stored
  // bytes.
  if (!part) return {"", std::move(raw)};
  return {std::string(part->begin(), part->end()), std::move(raw)};
}

std::vector<ContainerPart> split_into_parts(std::string_view raw, size_t part_size) {
  std::vector<ContainerPart> parts;
  // Ten bytes with part_size 4 give slices of 4, 4 and 2; empty input gives no parts. part_size
  // must not be 0, or the loop never advances.
  for (size_t at = 0; at < raw.size(); at += part_size)
    parts.push_back(encoded_part(std::string(raw.substr(at, part_size))));
  return parts;
}

segmented::Index container_index(const std::vector<ContainerPart>& parts) {
  segmented::Index index;
  // Offsets count from the start of the container: after the 8-byte magic, stored parts of 10 and
  // 20 bytes begin at 8 and 18.
  uint64_t offset = segmented::kHeadMagic.size();
  for (const ContainerPart& p : parts) {
    index.parts.push_back(
        {offset, p.compressed.size(), p.raw.size(), sha256_hex(p.compressed), sha256_hex(p.raw)});
    offset += p.compressed.size();
    index.raw_bytes += p.raw.size();
  }
  return index;
}

std::string container_bytes(const std::vector<ContainerPart>& parts, const segmented::Index& index) {
  std::string out(segmented::kHeadMagic);
  for (const ContainerPart& p : parts) out += p.compressed;
  // The same text is appended and passed to trailer, so the two cannot disagree.
  const std::string json = segmented::index_json(index);
  out += json;
  out += segmented::trailer(json);
  return out;
}

std::string container_bytes(const std::vector<ContainerPart>& parts) {
  return container_bytes(parts, container_index(parts));
}

}  // namespace tessary::testing
