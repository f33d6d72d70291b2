#include "archive/archive_digest.h"

#include <fcntl.h>

#include <memory>

#include "common/sha256.h"
#include "platform/fd.h"
#include "services/throttle.h"
#include "services/work_progress.h"

namespace tessary {

Result<std::string> hash_file(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_text(IoError::last().text);
  return hash_open_file(std::move(fd), path);
}

Result<std::string> hash_open_file(platform::UniqueFd fd, const std::string& path) {
  constexpr size_t kBlock = size_t{1} << 20;
  auto phase = work_progress::Phase::enter("Archiv-Prüfsumme berechnen");
  throttle::ThrottledReader reader(std::move(fd), throttle::limiter_for(path));
  std::unique_ptr<char[]> buf(new char[kBlock]);
  Sha256 sha;
  for (;;) {
    auto n = reader.read(std::span<char>(buf.get(), kBlock));
    if (!n) return fail_text(std::move(n).error().text);
    if (*n == 0) break;
    sha.update(buf.get(), *n);
  }
  return sha.finish_hex();
}

}  // namespace tessary
