// Entries that are neither files, folders nor links, for tests of code that must refuse or skip them.
#pragma once

#include <string>

namespace tessary::testing {

// Binds a Unix socket at path; the socket file stays after the descriptor is closed.
void make_socket(const std::string& path);

}  // namespace tessary::testing
