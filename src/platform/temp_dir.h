// The system's temporary folder: TMPDIR when it is set and not empty, else /tmp.
#pragma once

#include <string>

namespace tessary::platform {

[[nodiscard]] std::string temp_dir();

}  // namespace tessary::platform
