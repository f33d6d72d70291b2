// btrfs as the stand-in for local snapshots. The snapshot tools keep read-only snapshots on each btrfs
// file system in a store subvolume at the top level: {store}/{date}/{subvolume id}. `tmutil localsnapshot`
// picks the date ("YYYY-MM-DD-HHMMSS"); `mount_apfs` takes the snapshot of the one subvolume it is asked
// to show, so only volumes that hold a source are snapshotted. A snapshot that no mount shows is no longer
// needed: releasing a date removes its snapshots, and every new date first removes what ended runs left.
// The top level is reached through a detached mount of the device, so the store is visible only where the
// top level itself is mounted. Everything here needs root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/fd.h"
#include "platform/mounts.h"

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

// The root folder of a subvolume, by id, opened through a detached mount of it.
[[nodiscard]] IoResult<UniqueFd> open_subvolume(const std::string& device, std::uint64_t subvolume);

// The store path of a snapshot, from the top level: "/{store}/{date}/{subvolume}".
[[nodiscard]] std::string snapshot_path(std::string_view date, std::uint64_t subvolume);

// The store folder (0700) of the file system on device, opened through its top level; created when asked.
[[nodiscard]] IoResult<UniqueFd> open_store(const std::string& device, bool create);

// Takes a read-only snapshot of the subvolume whose root folder is open as source, as {dated}/{subvolume};
// one that is already there (two views of one subvolume in a run) is kept.
[[nodiscard]] IoStatus snapshot_into(int dated, int source, std::uint64_t subvolume);

// Removes the snapshots of date (all dates when empty) from the store of the file system with device
// number major:minor, keeping every one that a mount of table still shows; a date folder goes once empty.
void release(int store, unsigned major, unsigned minor, const std::vector<MountEntry>& table,
             std::string_view date = {});

// True when name in the open folder dir is the snapshot store: a folder of that name that is a subvolume
// of its own (in a snapshot: the empty stand-in for one). A folder of the user's with that name is not.
[[nodiscard]] bool is_snapshot_store(int dir, std::string_view name);

// Drops the store from names, the entries of the open folder dir.
void drop_snapshot_store(int dir, std::vector<std::string>& names);

}  // namespace tessary::platform::btrfs
