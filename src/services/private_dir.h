// Private staging folders: a uniquely named folder (mode 0700) beside its final place or in the temporary
// folder, removed with everything in it when its PrivateDir ends, on success and failure alike; keep()
// hands the folder over instead. The removal is a visible clean-up step of the thread's work-progress
// reporter (work_progress::cleanup). Any thread may create and end one; names are unique across threads
// (TEMP_SEQUENCE) and processes (the process id). A failed removal is only logged; the folder may remain.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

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
  explicit PrivateDir(std::string path) : path_(std::move(path)) {}
  std::string path_;  // empty once kept or moved from
};

}  // namespace tessary::restore

namespace tessary::work_progress {

// Removes folder inside the phase "Temporäre Dateien aufräumen" ("... nach Fehler ..." once the thread's
// reporter has recorded a failure), logging "Ordner: {folder}" and, unless the folder was already gone,
// "Aufräumen fehlgeschlagen: {folder}: {io error}". Answers that error (a folder already gone is none).
IoStatus cleanup(const std::string& folder);

}  // namespace tessary::work_progress
