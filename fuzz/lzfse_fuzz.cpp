// Decodes arbitrary bytes as an LZFSE stream (bounded output), and round-trips them through the encoder.
#include <cstdlib>

#include "platform/lzfse.h"

using namespace tessary::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  (void)lzfse::decode({data, size}, out, 1 << 20);
  static lzfse::Encoder encoder;
  std::vector<uint8_t> stream;
  encoder.encode({data, size}, stream);
  std::vector<uint8_t> back;
  if (!lzfse::decode(stream, back, size) || back.size() != size ||
      !std::equal(back.begin(), back.end(), data))
    std::abort();
  return 0;
}
