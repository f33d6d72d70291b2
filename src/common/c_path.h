// A path handed to the system is a C string, so it must hold no NUL byte.
#pragma once

#include <string_view>

#include "common/error.h"

namespace tessary {

inline constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

// Fails with kNulInPath (kind InvalidInput) when path holds a NUL byte.
[[nodiscard]] inline IoStatus check_c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, kNulInPath));
  return {};
}

}  // namespace tessary
