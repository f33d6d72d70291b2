// Frozen sources: before a backup reads anything, every source is frozen at one moment. One local
// snapshot is taken (`tmutil localsnapshot`), then each volume that holds a source gets a private
// read-only view (mounted with `mount_apfs` on a folder named after the volume, inside a private
// "tessary-snapshot-*" folder in the temporary folder),
// and every later read of a source goes through its path inside that view. A volume that is already
// read-only is its own view. Dropping the FrozenSources unmounts every view, removes its folder and
// then releases the snapshot (`tmutil deletelocalsnapshots {date}`), so a run holds no snapshot space
// after it ends, also when it failed.
//
// On Linux the frozen-capable file systems are btrfs, ext4 and xfs; only btrfs views are point-in-time,
// and only for root (the stand-in tools in tools/tmutil and tools/mount_apfs say how). A view of the live
// volume (ext4, xfs, and btrfs for a user who is not root) is named in the log in one line. Nested mounts
// and nested btrfs subvolumes inside a source would look empty in a view, so such sources are refused.
// For a user who is not root the view tool mounts the view in a namespace of its own and prints where the
// caller reaches it ("/proc/{pid}/root{folder}"); that path is then the view.
//
// Threads: everything runs on the backup run's worker thread; progress goes to its work-progress
// session. A drop blocks up to 30 seconds per view and 30 seconds for the release. What a killed run
// leaves (mounted views in the temporary folder, snapshots in the store) is cleaned up when the next
// capture starts (sweep_stale_views(), then the snapshot tool), and at the application's start.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/path.h"

namespace tessary::frozen_sources {

// The snapshot name when every source volume was read-only and no snapshot was taken.
inline constexpr const char* kReadOnlySource = "bereits schreibgeschützte Quelle";

// The prefix of the private view folders in the temporary folder.
inline constexpr const char* kViewPrefix = "tessary-snapshot";

// The volume that holds a path.
struct Volume {
  std::string mount_point;  // the mounted-on name of the file system
  bool read_only = false;
};

// One private mount point that a capture created: the private folder itself, or a folder in it that is
// named after the volume (so that the view of a volume's root has the volume's own name). Its drop runs
// umount on the mount point (killed after 30 seconds), then removes it and the private folder if they
// are empty and no longer mounted, or reports the detail "Snapshot-Einhängepunkt bleibt erhalten:
// {folder} ({error})". A drop never fails.
class Mounted {
 public:
  explicit Mounted(std::string folder, std::string mount_point = {})
      : folder_(std::move(folder)), mount_point_(std::move(mount_point)) {}
  Mounted(Mounted&& other) noexcept;
  Mounted& operator=(Mounted&& other) noexcept;
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  ~Mounted();

  [[nodiscard]] const std::string& folder() const { return folder_; }

 private:
  void drop();
  std::string folder_;       // empty once moved from
  std::string mount_point_;  // inside folder_; empty when it is folder_ itself
};

class FrozenSources {
 public:
  // Freezes sources (absolute paths, in selection order): either a complete FrozenSources or an error
  // with nothing left mounted.
  [[nodiscard]] static Result<FrozenSources> capture(const std::vector<std::string>& sources);

  // The frozen path of a captured source (compared component by component), or
  // "Quelle gehört nicht zum eingefrorenen Sicherungsstand: {root}".
  [[nodiscard]] Result<std::string> get(std::string_view root) const;

  // Whether the captured source root is read through a snapshot view of this run's own (not a read-only
  // volume, not a live view): what is cached of it serves nobody once the run ends.
  [[nodiscard]] bool own_snapshot(std::string_view root) const;

  // The record of source-snapshots.json.
  [[nodiscard]] Json report() const;

  // "com.apple.TimeMachine.{date}.local", or kReadOnlySource.
  [[nodiscard]] const std::string& snapshot() const { return snapshot_; }

  FrozenSources(FrozenSources&&) noexcept = default;
  FrozenSources& operator=(FrozenSources&& other) noexcept;
  FrozenSources(const FrozenSources&) = delete;
  FrozenSources& operator=(const FrozenSources&) = delete;
  // Drops the views in creation order.
  ~FrozenSources();

 private:
  FrozenSources() = default;
  void drop_views();

  std::string snapshot_;
  std::map<std::string, std::string, paths::ComponentLess> sources_;
  std::set<std::string, paths::ComponentLess> own_snapshots_;  // of sources_'s keys
  std::vector<Mounted> mounted_;
};

// The volume that holds path (for a link: its parent's), or an error text; only btrfs, ext4 and xfs
// qualify: "{path}: Konsistente Sicherung benötigt eine APFS-Quelle; gefunden {type}".
[[nodiscard]] Result<Volume> volume(const std::string& path);

// The snapshot name from the snapshot tool's standard output, or an error text.
[[nodiscard]] Result<std::string> snapshot_name(std::string_view output);

// The fixed lists of the two optional extra sources.
[[nodiscard]] std::vector<std::string> safari_paths(const std::string& home);
[[nodiscard]] std::vector<std::string> homebrew_cache_paths(const std::string& home);

// The paths that exist (not following a final link), in input order; "{path}: {error}" for any
// error other than "not found".
[[nodiscard]] Result<std::vector<std::string>> existing(const std::vector<std::string>& paths);

// For the application's start-up: unmounts and removes the views that earlier runs of this user left
// in the temporary folder (a forced quit skips the drops). Folders of a running instance stay. Answers
// one line for each folder that could not be removed ("Snapshot-Einhängepunkt bleibt erhalten: ...").
[[nodiscard]] std::vector<std::string> sweep_stale_views();

}  // namespace tessary::frozen_sources
