// The digest of a stored archive (or of a decoded part): SHA-256 of the file's content, read in 1 MiB
// blocks through the throughput throttle and stopped by either cancellation flag. Runs on the calling
// thread inside the work-progress phase "Archiv-Prüfsumme berechnen"; several calls may run at once on
// different threads (files on the throttled device then share one rate). Reads only.
#pragma once

#include <atomic>
#include <string>

#include "common/error.h"
#include "platform/fd.h"

namespace tessary {

// 64 lower-case hexadecimal characters; or the system's text of a failed open or read, or "Vorgang
// abgebrochen" when cancelled.
[[nodiscard]] Result<std::string> hash_file(const std::string& path);

// The same for a file the caller has opened (and checked); path chooses the throttle only. stop, when
// given and set, ends the reading between two blocks with an error.
[[nodiscard]] Result<std::string> hash_open_file(platform::UniqueFd fd, const std::string& path,
                                                 const std::atomic<bool>* stop = nullptr);

}  // namespace tessary
