// Opening an archive file for reading as one raw byte stream. A plain LZFSE archive (.aar) is handed out
// as a throttled file stream.
// FIXME: part containers (.aarset) are not decoded here yet; their reader follows the container format.
// Threads: the stream may be moved to another thread (the runner's input pump) and is read by one at a
// time. Nothing on disk changes.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/reader.h"

namespace tessary::segmented {

[[nodiscard]] Result<std::unique_ptr<Reader>> open(const std::string& path);

}  // namespace tessary::segmented
