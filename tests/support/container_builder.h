// Part containers built by hand for tests: parts encoded in memory (ram_parts::encode) or given as
// compressed bytes, laid out after the head magic with their real digests, then the index and its trailer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "archive/segmented.h"

namespace tessary::testing {

// One part: the bytes stored in the container and the slice of the raw stream it carries.
struct ContainerPart {
  std::string compressed;
  std::string raw;
};

// The part that carries raw, encoded by the in-memory codec (the test fails when that fails).
[[nodiscard]] ContainerPart encoded_part(std::string raw);

// raw cut into slices of at most part_size bytes, each encoded.
[[nodiscard]] std::vector<ContainerPart> split_into_parts(std::string_view raw, size_t part_size);

// The index of parts laid out from offset 8, with their sizes and real digests.
[[nodiscard]] segmented::Index container_index(const std::vector<ContainerPart>& parts);

// Head magic, the parts' compressed bytes, index_json(index) and its trailer.
[[nodiscard]] std::string container_bytes(const std::vector<ContainerPart>& parts,
                                          const segmented::Index& index);
[[nodiscard]] std::string container_bytes(const std::vector<ContainerPart>& parts);

}  // namespace tessary::testing
