/*
 * Streams a file block by block through the throttled reader into a SHA-256 and gives the digest
 * as hex text; the path form opens the file first and hands its descriptor to the other.
 */
#include "archive/archive_digest.h"

#include <fcntl.h>

#include <memory>

#include "common/file_read.h"
#include "common/sha256.h"
#include "platform/fd.h"
#include "services/throttle.h"
#include "services/work_progress.h"

namespace tessary {

Result<std::string> hash_file(const std::string& path) {
  // Archives lie on the backup disk: a link or a FIFO in an archive's place is refused, not waited on.
  auto file = files::open_record(AT_FDCWD, path, UINT64_MAX, path);
  if (!file) return fail_text(file.error().text);
  return hash_open_file(platform::UniqueFd(file->release()), path);
}

Result<std::string> hash_open_file(platform::UniqueFd fd, const std::string& path,
                                   const std::atomic<bool>* stop) {
  constexpr size_t kBlock = size_t{1} << 20;
  auto phase = work_progress::Phase::enter("Archiv-Prüfsumme berechnen");
  throttle::ThrottledReader reader(std::move(fd), throttle::limiter_for(path));
  // On the heap, because 1 MiB can exceed the whole stack of a secondary thread.
  std::unique_ptr<char[]> buf(new char[kBlock]);
  Sha256 sha;
  for (;;) {
    // Tested before each read, so at most the block being read is finished after stop is set.
    if (stop && stop->load()) return fail_text("Prüfsummenberechnung beendet");
    auto n = reader.read(std::span<char>(buf.get(), kBlock));
    if (!n) return fail_text(std::move(n).error().text);
    if (*n == 0) break;
    sha.update(buf.get(), *n);
  }
  return sha.finish_hex();
}

}  // namespace tessary
