/*
 * Checks ACL text coming from memory or an archive and applies it to a path. Both factories end in
 * from_encoded, so every AclBlob they return holds text that passed its checks.
 */
#include "platform/aa_acl_blob.h"

#include "common/text.h"
#include "platform/acl.h"

namespace tessary::platform::aa {

Result<AclBlob> AclBlob::from_text(std::string_view text) {
  return from_encoded({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

Result<AclBlob> AclBlob::from_encoded(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return fail_text("empty ACL blob");
  if (bytes.size() > kMaxAclBlobSize) return fail_text("ACL blob larger than 1 MiB");
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.find('\0') != std::string::npos || !text::is_valid_utf8(text) || !is_valid_acl_text(text))
    return fail_text("invalid ACL blob");
  return AclBlob(std::move(text));
}

IoStatus AclBlob::apply_to_path(const std::string& folder, const std::string& name) const {
  // The name has to be a single path part: an empty one would address the folder itself, and one
  // with a slash a deeper path.
  if (name.empty() || name.find('/') != std::string::npos)
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "invalid entry name for an ACL"));
  return apply_acl_text(folder + "/" + name, text_);
}

}  // namespace tessary::platform::aa
