#include "archive/segmented_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <new>
#include <vector>

#include "archive/apple_archive.h"
#include "archive/archive_digest.h"
#include "common/fd_io.h"
#include "common/sha256.h"
#include "platform/fd.h"
#include "platform/memory.h"
#include "platform/pbze.h"
#include "platform/temp_dir.h"
#include "services/durable.h"
#include "services/entry_access.h"
#include "services/private_dir.h"
#include "services/throttle.h"
#include "services/work_progress.h"

namespace tessary::segmented {

namespace {

constexpr uint64_t kMaxRamCompressed = uint64_t{144} << 20;
constexpr uint64_t kTempSpaceNeed = uint64_t{5} << 30;
constexpr uint64_t kMaxEntryMetadata = uint64_t{64} << 10;
constexpr const char* kPayloadName = "payload";

std::unexpected<IoError> fail(const char* text) {
  return std::unexpected(error(text));
}
std::unexpected<IoError> fail_with(std::string text) {
  return std::unexpected(error(std::move(text)));
}

IoResult<platform::UniqueFd> open_file(const std::string& path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return platform::UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

// Copies part's compressed bytes from the container to sink, paced by the container's throttle; their
// SHA-256 in lower-case hex.
IoResult<std::string> copy_compressed(int container, const std::string& container_path, const Part& part,
                                      const std::function<IoStatus(std::span<const char>)>& sink) {
  if (::lseek(container, static_cast<off_t>(part.offset), SEEK_SET) < 0)
    return std::unexpected(IoError::last());
  return copy_paced(container, part.compressed, throttle::limiter_for(container_path), sink);
}

IoStatus check_compressed(const std::string& digest, const Part& part) {
  if (digest != part.compressed_sha256)
    return fail("Teilarchiv beschädigt: komprimierte Prüfsumme stimmt nicht");
  return {};
}

// A part holds exactly one regular file "payload" of the part's raw size, without hard-link cluster and
// with small metadata blobs.
bool is_single_payload(const apple_archive::ArchiveIndex& listing, const Part& part) {
  if (listing.size() != 1) return false;
  const auto& [path, entry] = *listing.begin();
  return path == kPayloadName && entry.typ == "F" && entry.dat == part.raw && !entry.hlc &&
         entry.xat <= kMaxEntryMetadata && entry.acl <= kMaxEntryMetadata;
}

IoResult<bool> starts_with_pbze(const std::string& path) {
  auto fd = TRY(open_file(path, O_RDONLY));
  char magic[4];
  if (auto r = files::read_exact(fd.get(), magic); !r) {
    if (r.error().kind == IoErrorKind::UnexpectedEof) return false;
    return std::unexpected(r.error());
  }
  return platform::pbze::has_magic({reinterpret_cast<const uint8_t*>(magic), sizeof magic});
}

}  // namespace

IoResult<std::string> decode_part(int container, const std::string& container_path, const Part& part,
                                  const std::string& work_dir) {
  TRY_VOID(cancelled());
  const std::string compressed_path = work_dir + "/part.aar";
  {
    auto out = TRY(open_file(compressed_path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    std::string digest =
        TRY(copy_compressed(container, container_path, part,
                            [&](std::span<const char> bytes) { return files::write_all(out.get(), bytes); }));
    if (::close(out.release()) != 0) return std::unexpected(IoError::last());
    TRY_VOID(check_compressed(digest, part));
  }
  if (!TRY(starts_with_pbze(compressed_path))) return fail("Teilarchive müssen native LZFSE-Archive sein");

  auto listing = apple_archive::inspect(compressed_path);
  if (!listing) return fail_with(std::move(listing).error());
  if (!is_single_payload(*listing, part)) return fail("Ungültiger Inhalt eines Teilarchivs");

  const std::string decoded = work_dir + "/decoded";
  if (::mkdir(decoded.c_str(), 0777) != 0) return std::unexpected(IoError::last());
  if (auto r = apple_archive::extract(compressed_path, decoded, kPayloadName); !r)
    return fail_with(std::move(r).error());
  if (::unlink(compressed_path.c_str()) != 0) return std::unexpected(IoError::last());

  const std::string payload = decoded + "/" + kPayloadName;
  struct stat st {};
  if (::lstat(payload.c_str(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode)) return fail("Ungültiger Inhalt eines Teilarchivs");
  const char* kMismatch = "Teilarchiv beschädigt: entpackte Prüfsumme stimmt nicht";
  if (static_cast<uint64_t>(st.st_size) != part.raw) return fail(kMismatch);
  auto digest = hash_file(payload);
  if (!digest) return fail_with(std::move(digest).error());
  if (*digest != part.raw_sha256) return fail(kMismatch);
  return payload;
}

namespace {

// The checked compressed bytes of a part of the memory road.
IoResult<ram_parts::Bytes> read_compressed(int container, const std::string& container_path,
                                           const Part& part) {
  TRY_VOID(cancelled());
  if (part.raw > ram_parts::kMaxPayload || part.compressed > kMaxRamCompressed)
    return fail("RAM-Teilarchiv zu groß");
  ram_parts::Bytes bytes;
  try {
    bytes.reserve(static_cast<size_t>(part.compressed));
    platform::prefer_huge_pages(bytes.data(), bytes.capacity());
  } catch (const std::bad_alloc& e) {
    return fail(e.what());
  }
  std::string digest = TRY(copy_compressed(container, container_path, part, [&](std::span<const char> chunk) {
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return IoStatus{};
  }));
  TRY_VOID(check_compressed(digest, part));
  return bytes;
}

}  // namespace

IoResult<ram_parts::Bytes> decode_part_ram(int container, const std::string& container_path,
                                           const Part& part) {
  auto bytes = TRY(read_compressed(container, container_path, part));
  return ram_parts::decode(std::move(bytes), part.raw, part.raw_sha256);
}

Reader::Reader(std::string path, Index index, platform::UniqueFd container)
    : path_(std::move(path)), index_(std::move(index)), container_(std::move(container)) {}

IoResult<size_t> Reader::read(std::span<char> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    TRY_VOID(cancelled());
    if (auto* file = std::get_if<platform::UniqueFd>(&source_)) {
      ssize_t n;
      do {
        n = ::read(file->get(), buf.data(), buf.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return std::unexpected(IoError::last());
      if (n > 0) return static_cast<size_t>(n);
    } else if (auto* memory = std::get_if<Memory>(&source_)) {
      const size_t n = std::min(buf.size(), memory->bytes.size() - memory->position);
      if (n > 0) {
        std::memcpy(buf.data(), memory->bytes.data() + memory->position, n);
        memory->position += n;
        return n;
      }
    }
    source_ = std::monostate{};
    part_dir_.reset();
    if (next_ == index_.parts.size()) return 0;
    TRY_VOID(decode_next());
    ++next_;
    work_progress::detail(
        fmt::format("Teilarchiv {}/{} zurückgelesen und geprüft", next_, index_.parts.size()), true);
  }
}

Reader::~Reader() {
  if (ahead_.valid()) ahead_.wait();
}

bool Reader::memory_road(size_t i) const {
  return index_.parts[i].raw <= ram_parts::kMaxPayload && ram_parts::ready();
}

void Reader::read_ahead(size_t i) {
  if (i >= index_.parts.size() || !memory_road(i)) return;
  try {
    ahead_ = std::async(std::launch::async, [fd = container_.get(), path = path_, part = index_.parts[i]] {
      return read_compressed(fd, path, part);
    });
    ahead_part_ = i;
  } catch (const std::system_error&) {
    // No thread: the part is read when it is due.
  }
}

IoResult<ram_parts::Bytes> Reader::compressed_of(size_t i) {
  if (ahead_.valid()) {
    const bool ours = ahead_part_ == i;
    auto got = ahead_.get();
    // A failure is found again when the part is due, so that it is reported then and as it is then.
    if (ours && got) return got;
  }
  return read_compressed(container_.get(), path_, index_.parts[i]);
}

IoStatus Reader::decode_next() {
  const Part& part = index_.parts[next_];
  if (memory_road(next_)) {
    auto compressed = TRY(compressed_of(next_));
    source_ = Memory{TRY(ram_parts::decode(std::move(compressed), part.raw, part.raw_sha256)), 0};
    // The next part's compressed bytes are read and checked while this one is handed out.
    read_ahead(next_ + 1);
    return {};
  }
  if (ahead_.valid()) ahead_.wait();
  ahead_ = {};
  if (auto space = backup::require_free_space(platform::temp_dir(), kTempSpaceNeed); !space)
    return fail_with(std::move(space).error());
  auto dir = restore::PrivateDir::temp();
  if (!dir) return fail_with(std::move(dir).error());
  ReadbackDir folder(std::move(*dir));
  const std::string payload = TRY(decode_part(container_.get(), path_, part, folder.path()));
  source_ = TRY(open_file(payload, O_RDONLY));
  part_dir_.emplace(std::move(folder));
  return {};
}

namespace {

Result<std::unique_ptr<tessary::Reader>> open_stream(platform::UniqueFd fd, const std::string& path) {
  const bool container = TRY(is_segmented(fd.get()));
  if (container && !ram_parts::ready())
    TRY_VOID(backup::require_free_space(platform::temp_dir(), kTempSpaceNeed));
  if (!container)
    return std::make_unique<throttle::ThrottledReader>(std::move(fd), throttle::limiter_for(path));
  auto idx = index(fd.get());
  if (!idx) return fail_text(std::move(idx).error().text);
  return std::make_unique<Reader>(path, std::move(*idx), std::move(fd));
}

}  // namespace

Result<std::unique_ptr<tessary::Reader>> open(const std::string& path) {
  auto opened = open_file(path, O_RDONLY);
  if (!opened) return fail_text(std::move(opened).error().text);
  return open_stream(std::move(*opened), path);
}

Result<std::unique_ptr<tessary::Reader>> open(int fd, const std::string& path) {
  // A description of its own (position 0) for the same file, whatever the path names by now.
  auto opened = open_file(platform::proc_fd_path(fd), O_RDONLY);
  if (!opened) return fail_text(std::move(opened).error().text);
  return open_stream(std::move(*opened), path);
}

}  // namespace tessary::segmented
