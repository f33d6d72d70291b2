// The checks that prove a backup target usable before a run takes its operation guard: inside the
// selected volume, that volume mounted as it was selected, an acceptable target at all, and a write
// probe of every file operation the run needs. Only the probe folder is ever created, and it is removed
// again. Runs on the calling thread; no state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "services/target_mount.h"
#include "store/backup_config.h"

namespace tessary::target_mount {

struct CheckedTarget {
  Guard guard;
  bool hard_links = false;
};

[[nodiscard]] Result<CheckedTarget> check_backup_target(const std::string& target,
                                                        const BackupConfig& config);

// The lines a run logs about its checked target: the guard's description, the network note, and the
// note that unchanged archives are copied when the target has no hard links.
[[nodiscard]] std::vector<std::string> target_lines(const CheckedTarget& checked);

// The write probe in a fresh folder of target: whether hard links work, or why the target is unusable.
[[nodiscard]] Result<bool> probe(const std::string& target);

// The file operations of the probe, replaceable by a test that plays storage which loses data.
class ProbeIo {
 public:
  virtual ~ProbeIo() = default;
  // Creates or truncates path, writes data, syncs it to the device and closes it.
  virtual IoStatus write_synced(const std::string& path, std::string_view data);
  virtual IoResult<std::string> read_all(const std::string& path);
  // Opens the folder for reading, syncs it to the device and closes it.
  virtual IoStatus sync_folder(const std::string& path);
};

// Makes probe use io while it lives (process-wide; for tests).
class ScopedProbeIo {
 public:
  explicit ScopedProbeIo(ProbeIo& io);
  ~ScopedProbeIo();
  ScopedProbeIo(const ScopedProbeIo&) = delete;
  ScopedProbeIo& operator=(const ScopedProbeIo&) = delete;
};

}  // namespace tessary::target_mount
