// The archive step of one source: take over the archive an interrupted run left (resume), link or copy
// the previous backup's archive of an unchanged source (reuse), or build a new part container whose
// stream is proved while it is written and whose source is scanned again before it is published; and
// the completion of a backup (every archive checked again, then metadata.json).
//
// Threads: the backup run's worker thread; progress goes to its reporter. On disk: a destination archive
// or metadata.json appears only whole, by one rename of a synced file; the private ".archive" and ".reuse"
// folders beside the destination are removed on every path, so a failure leaves nothing at the
// destination name.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/scanner.h"
#include "archive/verify.h"
#include "common/error.h"
#include "common/sha256.h"
#include "store/manifest_entry.h"
#include "store/metadata.h"

namespace tessary::backup {

// Free room a new archive asks for beside its destination besides its estimate.
inline constexpr uint64_t kArchiveHeadroom = uint64_t{7} << 30;

// Scans source ("Quelldateien lesen und prüfen") and builds its archive at destination.
[[nodiscard]] Status create_verified_archive(const std::string& source, const std::string& destination);

// Builds the part container of source at destination from the manifest taken before: space check,
// build in a private ".archive" folder beside destination, rescan, publish. drop_pages as for
// ensure_unchanged.
[[nodiscard]] Status create_verified_archive_from_snapshot(const std::string& source,
                                                           const std::string& destination,
                                                           const std::vector<ManifestEntry>& manifest,
                                                           bool drop_pages = false);

// Scans source again ("Quelländerungen prüfen"); any difference to before fails with
// "{source}: Quelle während der Sicherung verändert. ..." and at most 10 change lines. The entries are
// held against before as the walk reads them; no second list is made. With drop_pages (a source that
// nobody reads after this run: a snapshot of its own), each file's cached pages go once it is read.
[[nodiscard]] Status ensure_unchanged(const std::string& source, const std::vector<ManifestEntry>& before,
                                      bool drop_pages = false);

// The changes of a scan again against the manifest before (sorted by path, as a scan gives it), entry by
// entry in any order: only the first lines of the failure text are kept.
class ChangeCheck {
 public:
  explicit ChangeCheck(const std::vector<ManifestEntry>& before);
  void add(ManifestEntry&& entry);
  // ensure_unchanged's answer for the entries added.
  [[nodiscard]] Status finish(const std::string& source);

 private:
  void note(const std::string& path, const std::function<std::string()>& change);

  const std::vector<ManifestEntry>& before_;
  std::vector<bool> seen_;
  std::map<std::string, std::string> lines_;  // path → change, the first by path only
};

// ensure_unchanged of source with its scan started ahead (ScanAhead) while the caller does other work;
// take() answers as ensure_unchanged, in its phase on the caller's thread. before must outlive it.
class UnchangedAhead {
 public:
  UnchangedAhead(const std::string& source, const std::vector<ManifestEntry>& before,
                 bool drop_pages = false);
  [[nodiscard]] Status take();

 private:
  std::string source_;
  const std::vector<ManifestEntry>& before_;
  ChangeCheck check_;
  EntrySink sink_;
  ScanAhead scan_;  // last: it ends, and stops feeding check_, first
};

// Whether the manifest saved for archive in inventory_dir holds the same entries in the same order as
// current, equal in every field but dev; read one record at a time, false when missing or unreadable.
[[nodiscard]] bool same_stored_version(std::string_view inventory_dir, std::string_view archive,
                                       const std::vector<ManifestEntry>& current);

// same_stored_version with the saved manifest read ahead on a thread of its own while the caller scans:
// the thread keeps only the count of its records and one SHA-256 over them (every field but dev, each
// with its length), and matches() compares current by the same digest. Where the thread cannot start,
// matches() reads the manifest itself.
class StoredVersionAhead {
 public:
  StoredVersionAhead(std::string inventory_dir, std::string archive);
  ~StoredVersionAhead();
  StoredVersionAhead(const StoredVersionAhead&) = delete;
  StoredVersionAhead& operator=(const StoredVersionAhead&) = delete;

  [[nodiscard]] bool matches(const std::vector<ManifestEntry>& current);

 private:
  struct Digest {
    uint64_t count = 0;
    Sha256Digest sha{};
  };
  std::string inventory_dir_;
  std::string archive_;
  std::optional<Digest> stored_;  // none: missing, unreadable or breaking the record rules
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Hard-links existing to destination through a private ".reuse" folder, or copies it where linking
// fails; true when it was copied.
[[nodiscard]] Result<bool> reuse_archive(const std::string& existing, const std::string& destination);

// Proves an archive against the source's manifest: a part container by its stream, a plain archive by
// extracting and scanning it (hard-link structure included).
[[nodiscard]] Status verify_archive_source(const std::string& archive, std::string_view root,
                                           const std::vector<ManifestEntry>& manifest);

// The journal entry of source and archive when its size and its saved manifest still fit the source.
[[nodiscard]] std::optional<BackupItem> resume_candidate(std::string_view inventory_dir,
                                                         std::string_view source, std::string_view archive,
                                                         const std::vector<ManifestEntry>& manifest,
                                                         const std::vector<BackupItem>& journal);

// resume_candidate whose archive in data_dir still passes its size and SHA-256 check; none when it
// does not (the source is archived anew). Fails only on cancellation.
[[nodiscard]] Result<std::optional<BackupItem>> verified_resume_item(
    const std::string& data_dir, std::string_view inventory_dir, std::string_view source,
    std::string_view archive, const std::vector<ManifestEntry>& manifest,
    const std::vector<BackupItem>& journal);

// Final checks of archives whose digest is already being computed ahead, by archive name.
using ChecksAhead = std::map<std::string, std::unique_ptr<restore::VerifyAhead>>;

// Checks every item's archive again, writes the socket report and then metadata.json, which marks the
// backup complete. An item with a check in ahead (for the same record) is checked by it.
[[nodiscard]] Status finish_frozen_backup(const std::string& data_dir, const BackupMetadata& metadata,
                                          ChecksAhead* ahead = nullptr);

}  // namespace tessary::backup
