#include "services/durable.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "common/c_path.h"
#include "common/fd_io.h"
#include "common/path.h"
#include "common/saturating.h"
#include "common/text.h"
#include "platform/fd.h"
#include "platform/mounts.h"
#include "services/cancel.h"
#include "services/path_checks.h"
#include "services/private_dir.h"
#include "services/throttle.h"

namespace tessary::backup {

namespace {

using platform::UniqueFd;

std::string shown(std::string_view path) {
  return text::lossy_utf8(path);
}

std::string path_error(std::string_view path, const IoError& e) {
  return shown(path) + ": " + e.text;
}

// The folder part of a path for creating something beside it; "." for a bare name.
std::optional<std::string> folder_of(const std::string& path) {
  auto p = paths::parent(path);
  if (!p) return std::nullopt;
  return p->empty() ? std::string(".") : *p;
}

IoStatus sync_path(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last());
  return throttle::sync_file(fd.get(), path);
}

IoStatus publish_io(const std::string& source, const std::string& destination, const std::string& folder) {
  TRY_VOID(sync_path(source, O_RDONLY));
  if (::rename(source.c_str(), destination.c_str()) != 0) return std::unexpected(IoError::last());
  return sync_path(folder, O_RDONLY | O_DIRECTORY);
}

// A failed staged write: the caller's text, and the system error behind it.
struct WriteFailure {
  std::string text;
  IoError io;
};

std::expected<void, WriteFailure> write_staged(const std::string& destination, std::optional<unsigned> mode,
                                               const std::function<Status(const ByteSink&)>& produce) {
  auto at = [&](const IoError& e) { return std::unexpected(WriteFailure{path_error(destination, e), e}); };
  auto folder = folder_of(destination);
  if (!folder) return std::unexpected(WriteFailure{"Missing parent", IoError::from_errno(ENOENT)});
  if (auto ok = check_c_path(destination); !ok) return at(ok.error());
  auto staging = restore::PrivateDir::create_io(*folder, ".write");
  if (!staging) {
    const bool taken = staging.error().kind == IoErrorKind::AlreadyExists;
    return std::unexpected(WriteFailure{taken ? "Cannot allocate staging directory"
                                              : "Cannot create staging directory: " + staging.error().text,
                                        staging.error()});
  }
  const std::string file = paths::join(staging->path(), "new");
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return at(IoError::last());
  if (mode && ::fchmod(fd.get(), static_cast<mode_t>(*mode)) != 0) return at(IoError::last());
  std::optional<IoError> put_error;
  auto produced = produce([&](std::string_view piece) -> Status {
    if (auto r = files::write_all(fd.get(), piece); !r) {
      put_error = r.error();
      return fail_text(path_error(destination, r.error()));
    }
    return {};
  });
  if (!produced)
    return std::unexpected(WriteFailure{
        produced.error(), put_error.value_or(IoError::custom(IoErrorKind::Other, produced.error()))});
  if (auto r = throttle::sync_file(fd.get(), file); !r) return at(r.error());
  if (auto r = publish_io(file, destination, *folder); !r) return at(r.error());
  return {};
}

Status text_of(std::expected<void, WriteFailure> r) {
  if (!r) return fail_text(std::move(r.error().text));
  return {};
}

}  // namespace

Status atomic_write(const std::string& destination, std::string_view bytes) {
  return text_of(write_staged(destination, std::nullopt, [&](const ByteSink& put) { return put(bytes); }));
}

Status atomic_write(const std::string& destination, std::string_view bytes, unsigned mode) {
  return text_of(write_staged(destination, mode, [&](const ByteSink& put) { return put(bytes); }));
}

IoStatus atomic_write_io(const std::string& destination, std::string_view bytes, unsigned mode) {
  auto r = write_staged(destination, mode, [&](const ByteSink& put) { return put(bytes); });
  if (!r) return std::unexpected(std::move(r.error().io));
  return {};
}

Status atomic_write_stream(const std::string& destination,
                           const std::function<Status(const ByteSink&)>& produce) {
  return text_of(write_staged(destination, std::nullopt, produce));
}

Status publish(const std::string& source, const std::string& destination) {
  auto folder = folder_of(destination);
  if (!folder) return fail_text("Missing parent");
  if (auto ok = check_c_path(source); !ok) return fail_text(path_error(destination, ok.error()));
  if (auto ok = check_c_path(destination); !ok) return fail_text(path_error(destination, ok.error()));
  if (auto r = publish_io(source, destination, *folder); !r)
    return fail_text(path_error(destination, r.error()));
  return {};
}

Status require_free_space(const std::string& path, std::uint64_t need) {
  if (auto ok = check_c_path(path); !ok) return fail_text(ok.error().text);
  std::string p = TRY(restore::resolve_existing_ancestor(path));
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    auto up = paths::parent(p);
    if (!up || up->empty()) return fail_text("Speicherziel fehlt");
    p = *up;
  }
  auto space = platform::space_info(p);
  if (!space) return fail_text(path_error(p, space.error()));
  const std::uint64_t available = saturating_mul(space->available_blocks, space->fragment_size);
  if (available >= saturating_add(need, kFreeSpaceReserve)) return {};
  return fail_text(fmt::format(
      "{}: Nicht genug freier Speicher: {} Bytes verfügbar, mindestens {} Bytes plus Reserve erforderlich",
      shown(p), available, need));
}

}  // namespace tessary::backup
