// The tree scanner: turns a root (folder, file or link) into its manifest, the ManifestEntry records of
// every folder, regular file and link under it sorted by path bytes, with content and attribute digests,
// flags and ACL text. An entry that changes while it is read is read again, three attempts in all. FIFOs,
// devices, non-UTF-8 names and a root that is a socket are refused; sockets inside the tree are skipped
// and reported through the activity callback.
//
// The walk reads every entry relative to the open folder that holds it and never follows a link (a root
// that is a link is recorded as that link), so a folder swapped for a link mid-scan cannot lead it outside
// the tree. Only the top folder and the folder being read are open, whatever the depth (helpers hold one
// more handle on that folder and the files they read). The walk and each helper have one 1 MiB read buffer.
//
// Threads: the walk runs on the calling thread; progress, the work-progress phase, the socket set, the
// locked-screen retries and every reported text belong to it. Unless the scan is throttled, a few helper
// threads read the regular files of the folder being walked ahead of it, each step once and quietly; the
// walk takes their results in walk order, reports their content reads, takes the final status itself and
// reads again on its own thread whatever a helper did not read cleanly. A scan writes nothing;
// write_socket_report writes one record file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "services/backup_progress.h"
#include "services/cancel.h"
#include "services/entry_access.h"
#include "services/protected_access.h"
#include "services/work_progress.h"
#include "store/manifest_entry.h"

namespace tessary::backup {

using ActivityCallback = std::function<void(const ScanActivity&)>;
using ScanResult = std::expected<std::vector<ManifestEntry>, EntryReadError>;

// What a scan leaves of the pages its reads of a file bring into the system's cache.
enum class CachedPages {
  Keep,
  // A file larger than one read lets them go behind its reads and at its end: a later read of the run's own
  // snapshot reads it again at the disk's sequential speed, while a small file, which costs a request of
  // its own, stays cached.
  KeepSmall,
  // Every file lets them go behind its reads and at its end: the last read of the run's own snapshot.
  Drop,
};

// Takes each entry as the walk reads it (in walk order, not by path), on the walk's thread.
using EntrySink = std::function<void(ManifestEntry&&)>;

inline constexpr const char* kSocketReportName = "skipped-runtime-sockets.json";

// Scans root, sending progress records to activity. Fails with the first entry's error; no partial list.
// Failure texts name the entries below shown_root (root when none): the user's own path of a root that is
// read through a private view. Progress records keep root's paths. With a sink, the entries go to it
// and the list is empty. pages says what stays cached of the files read.
[[nodiscard]] ScanResult scan_with_activity(const std::string& root, const ActivityCallback& activity,
                                            const std::optional<std::string>& shown_root = std::nullopt,
                                            const EntrySink* sink = nullptr,
                                            CachedPages pages = CachedPages::Keep);

// While it lives, scans use this many helper threads (0: the walk reads every entry itself).
class ScopedScanHelpers {
 public:
  explicit ScopedScanHelpers(unsigned helpers);
  ~ScopedScanHelpers();
  ScopedScanHelpers(const ScopedScanHelpers&) = delete;
  ScopedScanHelpers& operator=(const ScopedScanHelpers&) = delete;

 private:
  std::optional<unsigned> previous_;
};

// scan_with_activity with report_activity inside the work-progress phase "{label}: {last component}".
[[nodiscard]] ScanResult snapshot_with_phase(const std::string& root, std::string_view label,
                                             const std::optional<std::string>& shown_root = std::nullopt,
                                             const EntrySink* sink = nullptr,
                                             CachedPages pages = CachedPages::Keep);

// A scan of root started ahead on a thread of its own while the caller does other work: quietly (the
// progress records are held, each locked-screen step is tried once, an entry that changes while it is read
// ends it), into sink when given, and not for a throttled root. take() is snapshot_with_phase of root:
// inside the same phase it reports the records of the scan ahead on the caller's thread as they come (the
// first and the last, every skipped socket, the latest of the others at each look), waits for its end and
// hands its list over; when that scan failed, or on a second call, it scans again there and then (into
// again_sink, when given), so every failure and every attempt keeps its text. The destructor stops the
// scan and joins the thread. sink must outlive the object.
class ScanAhead {
 public:
  ScanAhead(std::string root, std::optional<std::string> shown_root, const EntrySink* sink = nullptr,
            CachedPages pages = CachedPages::Keep);
  ~ScanAhead();
  ScanAhead(const ScanAhead&) = delete;
  ScanAhead& operator=(const ScanAhead&) = delete;

  [[nodiscard]] ScanResult take(std::string_view label, const EntrySink* again_sink = nullptr);

 private:
  std::string root_;
  std::optional<std::string> shown_root_;
  const EntrySink* sink_;
  CachedPages pages_;
  bool taken_ = false;  // by take(), on the caller's thread
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ScanActivity> records_;  // not yet reported; under mutex_
  bool urgent_ = false;               // records_ holds a forced or socket record; under mutex_
  std::optional<ScanResult> result_;  // under mutex_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs op (returning IoResult<T>) through the locked-screen retry; a cancellation becomes "Vorgang
// abgebrochen", an I/O error the access_error text of path and step. Either is also reported as the
// thread's failed work step.
template <typename Op>
[[nodiscard]] auto access_io(std::string_view path, std::string_view step, Op&& op)
    -> Result<typename std::invoke_result_t<Op&>::value_type> {
  auto r = protected_access::retry(op);
  if (r) {
    if constexpr (std::is_void_v<typename std::invoke_result_t<Op&>::value_type>)
      return {};
    else
      return std::move(*r);
  }
  std::string text =
      r.error().is_cancelled() ? std::string(kVorgangAbgebrochen) : access_error(path, step, r.error().io);
  work_progress::report_failure(text);
  return fail_text(std::move(text));
}

// The bytes of "skipped-runtime-sockets.json" for sockets (paths that are not UTF-8 are written with
// their invalid sequences replaced).
[[nodiscard]] Result<std::string> socket_report_json(const SocketSet& sockets);

// Writes the socket report of this thread's reporter into folder (also when no socket was skipped) and
// logs how many were skipped. Does nothing on a thread without a reporter.
[[nodiscard]] Status write_socket_report(const std::string& folder);

}  // namespace tessary::backup
