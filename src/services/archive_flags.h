// Setting an entry's BSD file flags with verification: nothing changes when they already match, flags
// outside the mask the program may set are refused before anything changes, and the result is read back.
// Never follows a final link. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace tessary::archive_flags {

// UF_NODUMP, UF_IMMUTABLE, UF_APPEND, UF_OPAQUE, UF_TRACKED, UF_HIDDEN.
inline constexpr std::uint32_t kSettableMask = 0x804f;

[[nodiscard]] Status set(const std::string& path, std::uint32_t wanted);

}  // namespace tessary::archive_flags
