// Parses arbitrary bytes as backup metadata; a record that parses must give the same record back from
// both of its written forms, and validation must not fail in any other way than with a text.
#include <cstdlib>
#include <string_view>

#include "store/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = tessary::parse_backup_metadata({reinterpret_cast<const char*>(data), size});
  if (!m) return 0;
  (void)tessary::validate_backup_metadata(*m);
  for (const std::string& text : {tessary::metadata_compact(*m), tessary::metadata_pretty(*m)}) {
    auto again = tessary::parse_backup_metadata(text);
    if (!again || *again != *m) std::abort();
  }
  return 0;
}
