// How the platform's volumes compare names. The Mac's volumes fold Unicode form and case, so there two
// names are one file when their NFC, lower-cased forms agree. Linux file systems keep every byte sequence
// apart: there a name is its bytes, and two names are one file only when they are equal.
#pragma once

#include <string>
#include <string_view>

namespace tessary::platform {

// The form two paths share exactly when they would name one file (collisions, ancestors).
[[nodiscard]] std::string name_key(std::string_view path);

// The form two spellings of one path share with case kept (the Mac's NFC; the bytes elsewhere).
[[nodiscard]] std::string name_spelling(std::string_view path);

}  // namespace tessary::platform
