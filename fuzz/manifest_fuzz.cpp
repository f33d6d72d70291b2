// Parses arbitrary bytes as a manifest; a manifest that parses must write back to a text that parses to
// the same entries and writes back to the same bytes.
#include <cstdlib>
#include <string_view>

#include "store/manifest_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = tessary::parse_manifest({reinterpret_cast<const char*>(data), size});
  if (!entries) return 0;
  std::string text = tessary::manifest_to_json(*entries);
  auto again = tessary::parse_manifest(text);
  if (!again || *again != *entries || tessary::manifest_to_json(*again) != text) std::abort();
  return 0;
}
