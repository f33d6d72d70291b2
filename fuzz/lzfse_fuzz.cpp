// Decodes arbitrary bytes as an LZFSE stream (bounded output) into a growing and into an exact buffer, and
// round-trips them through the encoder.
#include <cstdlib>

#include "platform/lzfse.h"

using namespace tessary::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  const bool ok = bool(lzfse::decode({data, size}, out, 1 << 20));
  // The exact-size decoder agrees with the growing one.
  std::vector<uint8_t> exact(ok ? out.size() : 4 * size);
  const bool exact_ok = bool(lzfse::decode_exact({data, size}, exact));
  if (ok && (!exact_ok || exact != out)) std::abort();
  static lzfse::Encoder encoder;
  std::vector<uint8_t> stream;
  encoder.encode({data, size}, stream);
  std::vector<uint8_t> back;
  if (!lzfse::decode(stream, back, size) || back.size() != size ||
      !std::equal(back.begin(), back.end(), data))
    std::abort();
  return 0;
}
