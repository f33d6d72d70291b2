#include "services/durable.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/c_path.h"
#include "common/fd_io.h"
#include "common/path.h"
#include "common/saturating.h"
#include "common/text.h"
#include "platform/acl.h"
#include "platform/fd.h"
#include "platform/file_flags.h"
#include "platform/folder_walk.h"
#include "platform/mounts.h"
#include "services/cancel.h"
#include "services/path_checks.h"
#include "services/private_dir.h"
#include "services/protected_access.h"
#include "services/throttle.h"
#include "services/work_progress.h"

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

// One entry of the repair walk, opened by name inside the open folder dirfd without following a link:
// its flags and ACL cleared and its mode set to 0700. A folder comes back open for reading its names.
IoResult<UniqueFd> repair_entry(int dirfd, const std::string& name, bool stop_on_mode_error) {
  UniqueFd fd(::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return UniqueFd();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (S_ISLNK(st.st_mode))
    return UniqueFd();  // links hold no flags or ACL here, and their mode is not changed
  (void)platform::write_flags_fd(fd.get(), 0);
  (void)platform::clear_acl_fd(fd.get());
  // chmod through /proc reaches exactly the inode open as fd.
  if (::chmod(platform::proc_fd_path(fd.get()).c_str(), 0700) != 0 && stop_on_mode_error)
    return std::unexpected(IoError::last());
  if (!S_ISDIR(st.st_mode)) return UniqueFd();
  return UniqueFd(::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The repair walk over the tree of name in dirfd, parents before their contents, one folder open at a
// time. Entries that cannot be opened or read are skipped.
Status repair(int dirfd, const std::string& name, const std::string& path, bool stop_on_mode_error) {
  struct Level {
    std::string name;  // below the level above; path for the first
    struct stat st;
    std::vector<std::string> names;  // still to visit
  };
  std::vector<Level> levels;
  // The path of an entry of the deepest folder, only built for an error text.
  auto path_of = [&](const std::string& entry) {
    std::string p;
    for (const auto& level : levels) p = p.empty() ? level.name : paths::join(p, level.name);
    return paths::join(p, entry);
  };
  auto first = repair_entry(dirfd, name, stop_on_mode_error);
  if (!first) return fail_text(path_error(path, first.error()));
  UniqueFd current = std::move(*first);
  auto enter = [&](const std::string& entry) {
    struct stat st {};
    auto names = platform::folder_names_of(current.get(), true);
    if (::fstat(current.get(), &st) != 0 || !names) return false;
    std::reverse(names->begin(), names->end());
    levels.push_back({entry, st, std::move(*names)});
    return true;
  };
  if (!current || !enter(path)) return {};
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.names.empty()) {
      levels.pop_back();
      if (levels.empty()) break;
      auto up = platform::open_parent_checked(current.get(), levels.back().st);
      if (!up) return {};  // moved meanwhile: the rest is not reached
      current = std::move(*up);
      continue;
    }
    const std::string child = std::move(level.names.back());
    level.names.pop_back();
    auto sub = repair_entry(current.get(), child, stop_on_mode_error);
    if (!sub) return fail_text(path_error(path_of(child), sub.error()));
    if (!*sub) continue;
    std::swap(current, *sub);
    if (!enter(child)) std::swap(current, *sub);
  }
  return {};
}

}  // namespace

namespace {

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

Result<std::string> read_acl(const std::string& path) {
  if (auto ok = check_c_path(path); !ok) return fail_text(path_error(path, ok.error()));
  auto r = protected_access::retry([&] { return platform::read_acl_text(path); });
  if (!r) {
    std::string text = r.error().is_cancelled()
                           ? std::string(kVorgangAbgebrochen)
                           : access_error(path, "Zugriffsrechte (ACL) lesen", r.error().io);
    return work_progress::report_result(Result<std::string>(std::unexpected(std::move(text))));
  }
  return text::lossy_utf8(*r);
}

Status clear_protection(const std::string& path, bool stop_on_mode_error) {
  if (auto ok = check_c_path(path); !ok) return fail_text(ok.error().text);
  auto name = paths::file_name(path);
  auto folder = folder_of(path);
  if (!name || !folder) {
    // "/" or a path ending in "..": the entry itself, still not followed when it is a link.
    return repair(AT_FDCWD, path, path, stop_on_mode_error);
  }
  UniqueFd dir(::open(folder->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  return repair(dir.get(), *name, path, stop_on_mode_error);
}

Status remove_protected_tree(const std::string& path) {
  if (auto ok = check_c_path(path); !ok) return fail_text(ok.error().text);
  if (throttle::remove_dir_all(path)) return {};
  // Only "not found" from a status that does not follow links means the tree is gone.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  TRY_VOID(clear_protection(path));
  if (auto r = throttle::remove_dir_all(path); !r) return fail_text(path_error(path, r.error()));
  return {};
}

std::string access_error(std::string_view path, std::string_view step, const IoError& error) {
  std::string out = fmt::format("{}: {}: {}.", shown(path), step, error.text);
  if (error.permission_denied())
    out +=
        " Zugriff durch macOS verweigert. Festplattenvollzugriff und Dateirechte für Tessary prüfen; nach "
        "einer "
        "Berechtigungsänderung die App neu starten. Die Datei wurde nicht übersprungen.";
  return out;
}

EntryReadError fail(std::string_view path, std::string_view error) {
  return EntryReadError(shown(path) + ": " + std::string(error));
}

EntryReadError fail(std::string_view path, const IoError& error) {
  return fail(path, error.text);
}

}  // namespace tessary::backup
