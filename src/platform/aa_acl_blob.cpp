#include "platform/aa_acl_blob.h"

#include "common/text.h"

namespace tessary::platform::aa {

Result<AclBlob> AclBlob::from_text(std::string_view text) {
  return from_encoded({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

Result<AclBlob> AclBlob::from_encoded(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return fail_text("empty ACL blob");
  if (bytes.size() > kMaxAclBlobSize) return fail_text("ACL blob larger than 1 MiB");
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.find('\0') != std::string::npos || !text::is_valid_utf8(text)) return fail_text("invalid ACL blob");
  return AclBlob(std::move(text));
}

}  // namespace tessary::platform::aa
