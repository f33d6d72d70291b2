// A readable byte stream that can be moved to another thread: the input a child process is fed from,
// a throttled file, a part-container reader. Not thread-safe; one thread reads at a time.
#pragma once

#include <cstddef>
#include <span>

#include "common/error.h"

namespace tessary {

class Reader {
 public:
  virtual ~Reader() = default;
  // Fills up to buf.size() bytes; 0 means end of stream. Interrupted calls are retried inside.
  [[nodiscard]] virtual IoResult<size_t> read(std::span<char> buf) = 0;
  // Whether the next read may report something of its own (a progress line), so that a caller with
  // checks still running on other threads settles them first and its reports stay in stream order.
  [[nodiscard]] virtual bool reports_on_next_read() const { return false; }
};

}  // namespace tessary
