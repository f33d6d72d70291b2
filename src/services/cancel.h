// The process-wide cancellation flags. The cancel commands set them; long loops and child-process waits
// poll them; the next operation guard, the reset command or the operation that stops on its flag clears
// them. Every load and store is sequentially consistent (the default of std::atomic).
#pragma once

#include <atomic>

namespace tessary {

inline std::atomic<bool> BACKUP_CANCELLED{false};
inline std::atomic<bool> VERIFY_CANCELLED{false};

// True when either flag is set (the shared services watch both).
[[nodiscard]] inline bool any_cancelled() { return BACKUP_CANCELLED.load() || VERIFY_CANCELLED.load(); }

inline constexpr const char* kVorgangAbgebrochen = "Vorgang abgebrochen";
inline constexpr const char* kBackupAbgebrochen = "Backup abgebrochen";

namespace restore {

// True exactly while an OperationGuard exists.
inline std::atomic<bool> ACTIVE_DISK_OPERATION{false};

}  // namespace restore
}  // namespace tessary
