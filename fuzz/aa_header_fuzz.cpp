// Parses arbitrary bytes as an entry header; a header that parses must read back field by field and keep
// its bytes.
#include <cstdlib>
#include <cstring>

#include "platform/aa_header.h"

using namespace tessary::platform::aa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto h = Header::parse({data, size});
  if (!h) return 0;
  // The header must account for the whole input, so trailing bytes that parse ignored would also
  // abort here.
  if (h->encoded_size() != size || std::memcmp(h->encoded().data(), data, size) != 0) std::abort();
  // Sum of the blob sizes seen so far, which is the offset the next blob must have.
  uint64_t blobs = 0;
  for (size_t i = 0; i < h->field_count(); ++i) {
    if (!h->index_of(h->key(i))) std::abort();
    switch (h->type(i)) {
      case FieldType::UInt:
        if (!h->get_uint(i)) std::abort();
        break;
      case FieldType::String:
        if (!h->get_string(i)) std::abort();
        break;
      case FieldType::Timespec:
        if (!h->get_timespec(i)) std::abort();
        break;
      case FieldType::Hash:
        if (!h->get_hash(i)) std::abort();
        break;
      case FieldType::Blob: {
        auto b = h->get_blob(i);
        // Blobs lie back to back in field order: sizes 10 and 5 need offsets 0 and 10, and a
        // payload size of 15 at the end.
        if (!b || b->offset != blobs) std::abort();
        blobs += b->size;
        break;
      }
      case FieldType::Flag:
        break;
    }
  }
  if (blobs != h->payload_size()) std::abort();
  return 0;
}
