// Durable file writes and the file-system helpers whose exact behaviour the store and the archive code
// rely on. atomic_write builds the new file in a private staging folder beside the destination, syncs it,
// renames it into place and syncs the folder, so the destination is always wholly old or wholly new and no
// staging folder survives the call. remove_protected_tree clears flags, ACLs and modes when a plain removal
// fails; its repair walk works relative to open folders and never follows a link. Nothing here locks
// anything itself; syncs and throttled removals are serialised inside the throttle. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessary::backup {

inline constexpr std::uint64_t kFreeSpaceReserve = 16ull << 20;

// The error of one entry of a tree scan.
struct EntryReadError {
  std::string message;
  EntryReadError() = default;
  explicit EntryReadError(std::string text) : message(std::move(text)) {}
};

// Replaces (or creates) destination with bytes, or leaves it untouched.
[[nodiscard]] Status atomic_write(const std::string& destination, std::string_view bytes);

// Like atomic_write, with the new file's permission bits exactly mode (not narrowed by the umask), set
// before any byte is written: for records that must stay private.
[[nodiscard]] Status atomic_write(const std::string& destination, std::string_view bytes, unsigned mode);

// atomic_write with mode, answering only the system error of the step that failed.
[[nodiscard]] IoStatus atomic_write_io(const std::string& destination, std::string_view bytes, unsigned mode);

// atomic_write for contents too large to hold at once: produce hands the bytes to put piece by piece.
// put fails with "{destination}: {io error}"; any failure of produce leaves destination untouched.
using ByteSink = std::function<Status(std::string_view)>;
[[nodiscard]] Status atomic_write_stream(const std::string& destination,
                                         const std::function<Status(const ByteSink&)>& produce);

// Syncs source, renames it to destination (same file system) and syncs destination's folder. Errors name
// the destination; the source is left to the caller on failure.
[[nodiscard]] Status publish(const std::string& source, const std::string& destination);

// Ok when the volume of path (which need not exist yet) has at least need bytes plus the 16 MiB reserve
// available; else "{measured path}: Nicht genug freier Speicher: ...".
[[nodiscard]] Status require_free_space(const std::string& path, std::uint64_t need);

// The entry's ACL text (empty: none), read without following a link through the locked-screen retry.
// Failures ("Vorgang abgebrochen", or the access_error text for "Zugriffsrechte (ACL) lesen") are also
// reported as the thread's failed work step.
[[nodiscard]] Result<std::string> read_acl(const std::string& path);

// Removes path and everything below it; when that fails, clears flags, ACLs and modes (clear_protection)
// and removes again. A tree that is already gone is no error.
[[nodiscard]] Status remove_protected_tree(const std::string& path);

// The repair walk: for path and everything below it, parents first, links never followed: clear the BSD
// flags and the extended ACL (failures ignored) and, except on links, set the mode to 0700 (a failure ends
// the walk with "{entry}: {io error}", unless stop_on_mode_error is false: then every error is ignored).
// Entries that cannot be opened are skipped.
[[nodiscard]] Status clear_protection(const std::string& path, bool stop_on_mode_error = true);

// "{path}: {step}: {io error}." and, for a permission refusal, the Full Disk Access hint.
[[nodiscard]] std::string access_error(std::string_view path, std::string_view step, const IoError& error);

// "{path}: {error}".
[[nodiscard]] EntryReadError fail(std::string_view path, std::string_view error);
[[nodiscard]] EntryReadError fail(std::string_view path, const IoError& error);

}  // namespace tessary::backup
