// Private staging folders: a uniquely named folder (mode 0700) beside its final place or in the temporary
// folder, removed with everything in it when its PrivateDir ends, on success and failure alike; keep()
// hands the folder over instead. The removal is a visible clean-up step of the thread's work-progress
// reporter (work_progress::cleanup). Any thread may create and end one; names are unique across threads
// (TEMP_SEQUENCE) and processes (the process id). A failed removal is only logged; the folder may remain.
//
// Each folder is held with an exclusive flock for as long as its PrivateDir lives, so the folder of a run
// that is gone (killed) is known by a lock that can be taken: sweep_leftovers removes exactly those.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/fd.h"

namespace tessary::restore {

inline std::atomic<std::uint64_t> TEMP_SEQUENCE{0};

class PrivateDir {
 public:
  // A new folder "{prefix}-{pid}-{nanoseconds}-{sequence}" in parent (which must exist). Fails with
  // "Cannot create staging directory: {io error}", or "Cannot allocate staging directory" after 100 names
  // that were taken.
  [[nodiscard]] static Result<PrivateDir> create(std::string_view parent, std::string_view prefix);
  // create() answering the system error itself (AlreadyExists after 100 names were taken).
  [[nodiscard]] static IoResult<PrivateDir> create_io(std::string_view parent, std::string_view prefix);

  // create() in the temporary folder (TMPDIR, else /tmp) with the prefix "tessary".
  [[nodiscard]] static Result<PrivateDir> temp();

  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&& other) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir();

  [[nodiscard]] const std::string& path() const { return path_; }

  // Gives the folder away: it and its contents stay.
  [[nodiscard]] std::string keep() &&;

 private:
  PrivateDir(std::string path, platform::UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::string path_;  // empty once kept or moved from
  platform::UniqueFd lock_;
};

// Opens the folder path (no link followed) and takes an exclusive flock on it without waiting. Fails
// with EWOULDBLOCK while another holder has it, with ENOENT when the folder was removed meanwhile, and
// with the system's error where the file system has no flock (a folder there is never a leftover).
[[nodiscard]] IoResult<platform::UniqueFd> lock_folder(const std::string& path);

// Whether name has the form of prefix's folders: "{prefix}-{number}-{number}", optionally "-{number}" more.
[[nodiscard]] bool leftover_name(std::string_view name, std::string_view prefix);

// Whether a live run holds the folder's lock; false when the folder cannot be opened.
[[nodiscard]] bool folder_in_use(const std::string& path);
// The same for an open folder.
[[nodiscard]] bool folder_in_use(int dir);

// Removes the leftovers of runs that are gone from parent: folders with a leftover_name of one of
// prefixes, owned by this user, whose lock can be taken.
// Links and everything else are left alone. Never fails; answers the paths removed.
std::vector<std::string> sweep_leftovers(const std::string& parent,
                                         std::span<const std::string_view> prefixes);

}  // namespace tessary::restore

namespace tessary::work_progress {

// Removes folder inside the phase "Temporäre Dateien aufräumen" ("... nach Fehler ..." once the thread's
// reporter has recorded a failure), logging "Ordner: {folder}" and, unless the folder was already gone,
// "Aufräumen fehlgeschlagen: {folder}: {io error}". Answers that error (a folder already gone is none).
IoStatus cleanup(const std::string& folder);

}  // namespace tessary::work_progress
