// Opening an archive file for reading as one raw byte stream. A plain LZFSE archive (.aar) is handed out
// as a throttled file stream.
// FIXME: part containers (.aarset) are not decoded here yet; their reader follows the container format.
// Threads: the stream may be moved to another thread (the runner's input pump) and is read by one at a
// time. Nothing on disk changes.
#pragma once

#include <memory>
#include <string>

#include "archive/ram_parts.h"
#include "archive/segmented.h"
#include "common/error.h"
#include "common/reader.h"

namespace tessary::segmented {

[[nodiscard]] Result<std::unique_ptr<tessary::Reader>> open(const std::string& path);

// Copies part out of the open container into work_dir (an empty private folder), checks both digests and
// the part's single "payload" entry, and returns the path of the decoded payload file inside it.
[[nodiscard]] IoResult<std::string> decode_part(int container, const std::string& container_path,
                                                const Part& part, const std::string& work_dir);

// The same in memory: the decoded payload of part, checked.
[[nodiscard]] IoResult<ram_parts::Bytes> decode_part_ram(int container, const std::string& container_path,
                                                         const Part& part);

}  // namespace tessary::segmented
