// Reads arbitrary bytes as a "pbze" stream in small pieces; errors are fine, crashes and over-reads are not.
#include <algorithm>
#include <cstring>

#include "platform/pbze.h"

using namespace tessary::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  pbze::Reader r([&](std::span<uint8_t> b) -> tessary::Result<size_t> {
    size_t k = std::min({b.size(), size - pos, size_t(97)});
    if (k > 0) std::memcpy(b.data(), data + pos, k);
    pos += k;
    return k;
  });
  uint8_t buf[4096];
  for (;;) {
    auto k = r.read(buf);
    if (!k || *k == 0) break;
  }
  return 0;
}
