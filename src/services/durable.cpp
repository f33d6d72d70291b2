/*
 * Writes files through a staging folder and moves entries to names that must be free. The
 * atomic_write variants share write_staged, which fills a file beside the destination and passes
 * it to publish_io, and then return one half of its WriteFailure. move_new_at tries a no-replace
 * rename, a hard link and a claimed placeholder in that order, going on only when errno says the
 * current way is not available. require_free_space stands apart and measures the volume.
 */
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
#include "services/entry_access.h"
#include "services/path_checks.h"
#include "services/private_dir.h"
#include "services/throttle.h"

namespace tessary::backup {

namespace {

using platform::UniqueFd;

using text::shown;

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

// The source is synced before the rename so that a crash does not leave the new name on unwritten
// data; the folder is synced after it because the rename is itself a change to the folder.
IoStatus publish_io(const std::string& source, const std::string& destination, const std::string& folder) {
  TRY_VOID(sync_path(source, O_RDONLY));
  if (::rename(source.c_str(), destination.c_str()) != 0) return std::unexpected(IoError::last());
  return sync_path(folder, O_RDONLY | O_DIRECTORY);
}

// EEXIST is not among these errors, so a taken name ends the move at once; only an unsupported
// flag leads on to the next way.
bool no_replace_missing(int e) {
  return e == EINVAL || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP;
}

// EPERM is what linkat reports where hard links are unsupported, and EMLINK means the source has
// reached its link limit; a placeholder can still work in both cases.
bool links_missing(int e) {
  return e == EPERM || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP || e == EMLINK;
}

// Only the text gets the step in front; the rest stays as from_errno set it, so callers can still
// test for AlreadyExists.
std::unexpected<IoError> step_failed(std::string_view step, int err) {
  IoError io = IoError::from_errno(err);
  io.text = fmt::format("{}: {}", step, io.text);
  return std::unexpected(std::move(io));
}

bool same_object(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

// For a file system with neither a no-replace rename nor hard links (exFAT, many FUSE file systems): the
// exclusive create claims the name as either would, and the rename then replaces only that placeholder,
// checked just before to be still ours and still empty. Our own writers are kept away by the operation
// guard. What this cannot rule out: another program that, between that check and the rename, swaps the
// placeholder for its own entry or writes into the placeholder file loses that entry to the rename (a
// folder it filled makes the rename fail instead).
IoStatus move_over_placeholder(int from_dir, const std::string& from, int to_dir, const std::string& to,
                               bool is_dir) {
  UniqueFd claimed;
  // A rename lets a folder replace only an empty folder and a non-folder only another non-folder,
  // so the placeholder is of the same kind as the source.
  if (is_dir) {
    if (::mkdirat(to_dir, to.c_str(), 0700) != 0) return step_failed("Zielnamen exklusiv anlegen", errno);
    claimed = UniqueFd(::openat(to_dir, to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!claimed) {
      const int e = errno;
      ::unlinkat(to_dir, to.c_str(), AT_REMOVEDIR);  // fails harmlessly on anything but an empty folder
      return step_failed("Platzhalter prüfen", e);
    }
  } else {
    claimed =
        UniqueFd(::openat(to_dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!claimed) return step_failed("Zielnamen exklusiv anlegen", errno);
  }
  // The identity of the placeholder. claimed stays open until the function returns, so the inode
  // number cannot pass to another entry while the comparisons below rely on it.
  struct stat mine {};
  if (::fstat(claimed.get(), &mine) != 0) return step_failed("Platzhalter prüfen", errno);
  auto remove_mine = [&] {
    struct stat now {};
    if (::fstatat(to_dir, to.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_object(now, mine))
      ::unlinkat(to_dir, to.c_str(), is_dir ? AT_REMOVEDIR : 0);
  };
  struct stat now {};
  // Reported as EEXIST, so a name lost to another program looks to the caller like one that was
  // taken from the start. Only a file's size is tested: a folder's st_size does not tell whether
  // it is empty, and the rename itself refuses a filled one.
  if (::fstatat(to_dir, to.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_object(now, mine) ||
      (!is_dir && now.st_size != 0))
    return step_failed("Platzhalter prüfen", EEXIST);
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) {
    const int e = errno;
    remove_mine();
    return step_failed("Auf den Platzhalter umbenennen", e);
  }
  return {};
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
  // Must lie in the destination's folder, since a rename cannot cross file systems. Declared
  // before fd, so the file is closed before the staging folder is cleaned up.
  auto staging = restore::PrivateDir::create_io(*folder, ".write");
  if (!staging) {
    const bool taken = staging.error().kind == IoErrorKind::AlreadyExists;
    return std::unexpected(WriteFailure{taken ? "Cannot allocate staging directory"
                                              : "Cannot create staging directory: " + staging.error().text,
                                        staging.error()});
  }
  const std::string file = paths::join(staging->path(), "new");
  // Without a mode the umask decides: 0666 under umask 022 gives 0644. The file is new, so the
  // permissions of one it replaces are not carried over.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return at(IoError::last());
  if (mode && ::fchmod(fd.get(), static_cast<mode_t>(*mode)) != 0) return at(IoError::last());
  // produce returns only a text, so the system error of a failed put is kept here. produce must
  // pass on such a failure, because put_error is looked at only when produce itself fails.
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

IoStatus move_new_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  TRY_VOID(check_c_path(from));
  TRY_VOID(check_c_path(to));
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (const int e = errno; !no_replace_missing(e)) return step_failed("Ohne Ersetzen umbenennen", e);
  struct stat st {};
  if (::fstatat(from_dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return step_failed("Quelle prüfen", errno);
  const bool is_dir = S_ISDIR(st.st_mode);
  if (!is_dir) {
    // With flags 0 a symbolic link is linked itself, not its target. linkat never replaces, so a
    // taken name gives EEXIST, which links_missing does not accept.
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
      // A second name left by a failed removal lies in the caller's private folder, which goes anyway.
      ::unlinkat(from_dir, from.c_str(), 0);
      return {};
    }
    if (const int e = errno; !links_missing(e)) return step_failed("Hardlink anlegen", e);
  }
  return move_over_placeholder(from_dir, from, to_dir, to, is_dir);
}

Status require_free_space(const std::string& path, std::uint64_t need) {
  if (auto ok = check_c_path(path); !ok) return fail_text(ok.error().text);
  std::string p = TRY(restore::resolve_existing_ancestor(path));
  // The resolved path may still end in missing names; they are dropped until stat succeeds. With
  // only /vol there, /vol/a/b goes to /vol/a and then to /vol.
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
  // The saturating sum keeps a huge need from wrapping to a small number that would pass. A need
  // of 100 MiB passes from exactly 116 MiB available.
  if (available >= saturating_add(need, kFreeSpaceReserve)) return {};
  return fail_text(fmt::format(
      "{}: Nicht genug freier Speicher: {} Bytes verfügbar, mindestens {} Bytes plus Reserve erforderlich",
      shown(p), available, need));
}

}  // namespace tessary::backup
