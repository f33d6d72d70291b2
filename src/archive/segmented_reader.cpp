#include "archive/segmented_reader.h"

#include <fcntl.h>

#include "services/throttle.h"

namespace tessary::segmented {

Result<std::unique_ptr<tessary::Reader>> open(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_text(IoError::last().text);
  return std::make_unique<throttle::ThrottledReader>(std::move(fd), throttle::limiter_for(path));
}

// FIXME: the part decoders follow with the container reader.
IoResult<std::string> decode_part(int, const std::string&, const Part&, const std::string&) {
  return std::unexpected(error("part decoding is not built yet"));
}

IoResult<ram_parts::Bytes> decode_part_ram(int, const std::string&, const Part&) {
  return std::unexpected(error("part decoding is not built yet"));
}

}  // namespace tessary::segmented
