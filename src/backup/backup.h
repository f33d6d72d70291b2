// The backup run: the selected sources of the active profile become one timestamped backup on the
// target, each source one verified archive, completed by metadata.json.
//
// A run checks the profile and the target, takes the operation guard, progress and throttle, assembles
// and validates the sources, captures the inventories, freezes every source in a read-only view, picks
// a new or resumed timestamp and the incremental base, scans every source once and plans the space.
// Only then does it create the backup's folders and records. For each source, largest first, it takes
// over the archive an interrupted run left, links the unchanged archive of the base, or builds a new
// one; every finished archive is recorded in its manifest and in the resume journal. The extra items
// follow, every archive is checked once more, metadata.json is written, the journal cleared and
// latest.json pointed at the new backup.
//
// Threads: the whole run happens on the calling thread (a blocking-pool thread in the application);
// its events are sent from it. On disk: a failed or cancelled run keeps its data folder, journal,
// finished archives and manifests for a later resumption; no archive or record is ever half-written.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "services/window.h"
#include "store/metadata.h"

namespace tessary::backup {

// One whole backup run; answers the finished backup's record.
[[nodiscard]] Result<BackupMetadata> create_backup_impl(const std::string& target,
                                                        const std::vector<std::string>& directories,
                                                        const WindowHandle& window,
                                                        std::optional<bool> incremental,
                                                        const std::optional<std::string>& resume_timestamp,
                                                        const std::string& profile_id);

// The backup latest.json of root names, with its valid metadata; none on any miss.
[[nodiscard]] std::optional<std::pair<std::string, BackupMetadata>> load_previous_backup(
    const std::string& root);

// "59s", "1m 0s", "1h 2m 5s".
[[nodiscard]] std::string duration_text(uint64_t seconds);

// Replaces the wall clock of the runs that start while it lives (tests: distinct timestamps).
class ScopedRunClock {
 public:
  explicit ScopedRunClock(std::function<timefmt::SystemTime()> now);
  ~ScopedRunClock();
  ScopedRunClock(const ScopedRunClock&) = delete;
  ScopedRunClock& operator=(const ScopedRunClock&) = delete;

 private:
  std::function<timefmt::SystemTime()> previous_;
};

}  // namespace tessary::backup
