// The user's home folder: HOME when it is set and not empty, else the password database's entry.
#pragma once

#include <string>

namespace tessary::platform {

[[nodiscard]] std::string home_dir();

}  // namespace tessary::platform
