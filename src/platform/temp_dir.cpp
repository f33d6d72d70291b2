#include "platform/temp_dir.h"

#include <cstdlib>

namespace tessary::platform {

std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = dir && *dir ? dir : "/tmp";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace tessary::platform
