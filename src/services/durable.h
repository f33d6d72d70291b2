// Durable file writes. atomic_write builds the new file in a private staging folder beside the destination,
// syncs it, renames it into place and syncs the folder, so the destination is always wholly old or wholly new
// and no staging folder survives the call. Syncs are serialised inside the throttle. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessary::backup {

inline constexpr std::uint64_t kFreeSpaceReserve = 16ull << 20;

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

// Moves the entry from (a name in folder from_dir, or a path with AT_FDCWD) to the name to in folder
// to_dir on the same file system, never over an entry that is there: by a no-replace rename, else (not
// for a folder) a new hard link and the removal of the old name, else by claiming the name with an
// exclusive create and renaming over that placeholder. A taken name fails with kind AlreadyExists; every
// failure's text is "{step}: {io error}" for the caller to put after the path.
[[nodiscard]] IoStatus move_new_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Ok when the volume of path (which need not exist yet) has at least need bytes plus the 16 MiB reserve
// available; else "{measured path}: Nicht genug freier Speicher: ...".
[[nodiscard]] Status require_free_space(const std::string& path, std::uint64_t need);

}  // namespace tessary::backup
