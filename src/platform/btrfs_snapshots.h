// btrfs as the stand-in for local snapshots. The snapshot tool keeps its read-only snapshots on each
// btrfs file system in a store subvolume at the top level: {store}/{date}/{subvolume id}, one per
// subvolume that a writable mount shows, all of one run under the same date ("YYYY-MM-DD-HHMMSS").
// The file system's top level is reached through a detached mount of its device, so the store is
// visible only where the top level itself is mounted. Everything here needs root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/fd.h"

namespace tessary::platform::btrfs {

// The store's name in the top-level subvolume.
inline constexpr std::string_view kSnapshotStore = ".tessary-snapshots";

// Where an open file or folder lies: the id of its subvolume and its path inside it ("" at the root).
struct Spot {
  std::uint64_t subvolume = 0;
  std::string path;
};
[[nodiscard]] IoResult<Spot> locate(int fd);

// A detached mount of subvolume (a path from the top level, "/" for the top level itself) of the btrfs
// file system on device; read-only when asked.
[[nodiscard]] IoResult<UniqueFd> mount_detached(const std::string& device, const std::string& subvolume,
                                                bool read_only);

// The store path of a snapshot, from the top level: "/{store}/{date}/{subvolume}".
[[nodiscard]] std::string snapshot_path(std::string_view date, std::uint64_t subvolume);

}  // namespace tessary::platform::btrfs
