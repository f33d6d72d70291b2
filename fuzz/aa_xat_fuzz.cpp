// Decodes arbitrary bytes as an XAT blob; what decodes must encode back to the same bytes.
#include <cstdlib>

#include "platform/aa_xat.h"

using namespace tessary::platform::aa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto records = decode_xat({data, size});
  if (!records) return 0;
  auto again = encode_xat(*records);
  if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) std::abort();
  return 0;
}
