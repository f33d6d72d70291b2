// The ACL blob of an Apple Archive entry. Its bytes are the canonical ACL text of the metadata layer
// (platform/acl.h: what reading a path's ACL reports), so archiving and applying it round-trips exactly.
// Decoding is pure in-memory code; applying sets the ACL of one path without following a final link.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessary::platform::aa {

inline constexpr size_t kMaxAclBlobSize = 1048576;

class AclBlob {
 public:
  // From the canonical text; the empty text (no ACL) has no blob and is refused.
  [[nodiscard]] static Result<AclBlob> from_text(std::string_view text);
  // From the blob's bytes; refuses an empty blob, one over 1 MiB, and bytes that are not a canonical ACL
  // text.
  [[nodiscard]] static Result<AclBlob> from_encoded(std::span<const uint8_t> bytes);

  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::vector<uint8_t> encoded() const { return {text_.begin(), text_.end()}; }

  // Gives folder/name exactly this ACL; a link is not followed.
  [[nodiscard]] IoStatus apply_to_path(const std::string& folder, const std::string& name) const;

 private:
  explicit AclBlob(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace tessary::platform::aa
