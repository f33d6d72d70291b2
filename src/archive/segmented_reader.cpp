#include "archive/segmented_reader.h"

#include <fcntl.h>

#include "services/throttle.h"

namespace tessary::segmented {

Result<std::unique_ptr<Reader>> open(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_text(IoError::last().text);
  return std::make_unique<throttle::ThrottledReader>(std::move(fd), throttle::limiter_for(path));
}

}  // namespace tessary::segmented
