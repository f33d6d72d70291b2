// The two stream forms the tool reads and writes: raw ("AA01" entries back to back) and "pbze" (the raw
// stream in LZFSE-compressed blocks). Input is told apart by its first four bytes.
#pragma once

#include <memory>

#include "byte_io.h"
#include "common/error.h"

namespace tessary::aatool {

// The raw stream of input, decompressing a "pbze" stream; an empty input is an empty raw stream. Anything
// else fails. The returned source reads from input, which must outlive it; threads (0: one per core) blocks
// are decoded at once.
[[nodiscard]] Result<std::unique_ptr<Source>> open_input(Source& input, unsigned threads);

// A sink that compresses what it is given into a "pbze" stream written to out (which must outlive it).
[[nodiscard]] Result<std::unique_ptr<Sink>> compressing_sink(Sink& out, size_t block_size, unsigned threads);

}  // namespace tessary::aatool
