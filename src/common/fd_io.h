// Whole-buffer reads and writes on an open file descriptor, retried when a signal interrupts a call.
// Any thread; they touch only the given descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/error.h"

namespace tessary::files {

// Fills buf from fd at offset (pread), or from the current position without one. A file that ends
// first is an UnexpectedEof error.
[[nodiscard]] IoStatus read_exact(int fd, std::span<char> buf, std::optional<uint64_t> offset = std::nullopt);

// Writes all of data to fd at its current position.
[[nodiscard]] IoStatus write_all(int fd, std::span<const char> data);

}  // namespace tessary::files
