// Reads arbitrary bytes as a "pbze" stream in small pieces, decoding on the caller's thread and on three
// threads; errors are fine, crashes, over-reads and the two readers disagreeing are not.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/pbze.h"

using namespace tessary::platform;

namespace {

// The decoded bytes, and whether the stream ended without an error.
std::pair<std::vector<uint8_t>, bool> read_all(const uint8_t* data, size_t size, unsigned threads) {
  size_t pos = 0;
  pbze::Reader r(
      [&](std::span<uint8_t> b) -> tessary::Result<size_t> {
        size_t k = std::min({b.size(), size - pos, size_t(97)});
        if (k > 0) std::memcpy(b.data(), data + pos, k);
        pos += k;
        return k;
      },
      threads);
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  for (;;) {
    auto k = r.read(buf);
    if (!k) return {std::move(out), false};
    if (*k == 0) return {std::move(out), true};
    out.insert(out.end(), buf, buf + *k);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (read_all(data, size, 1) != read_all(data, size, 3)) std::abort();
  return 0;
}
