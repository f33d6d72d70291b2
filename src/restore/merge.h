// Staged extraction and merge: an archive is extracted into a private staging folder in the target's
// parent (so every staged entry lies on the target's volume), checked for type conflicts, and moved into
// place entry by entry with renames, keeping or replacing what exists. A folder missing at the
// destination moves with one rename. Parents are walked from the root without following links and the
// merge works relative to open folders, so a link swapped in meanwhile cannot redirect it. Staged folders
// get owner permissions before their children move out (extraction may restore 0555); a folder that
// moves whole gets its mode back. Staging folders are removed at the end, also after a failure, with
// flags cleared and owner permissions added where the removal needs them; a removal that fails after a
// merge is one of the merge's problems.
//
// On disk after a failure: what moved stays moved; parent folders created by safe_parent stay.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/apple_archive.h"
#include "common/error.h"

namespace tessary::restore {

struct MergeCounts {
  uint64_t restored = 0;  // entries moved into place (a folder moved whole counts once)
  uint64_t skipped = 0;   // existing entries left as they were
  // What went wrong without undoing the merge (a staging folder that could not be removed), one text each.
  std::vector<std::string> problems = {};

  MergeCounts& operator+=(const MergeCounts& o) {
    restored += o.restored;
    skipped += o.skipped;
    problems.insert(problems.end(), o.problems.begin(), o.problems.end());
    return *this;
  }
  bool operator==(const MergeCounts&) const = default;
};

// Extracts archive (whose entries all lie under root_name) beside target and merges it into target.
[[nodiscard]] Result<MergeCounts> staged_restore_named(const std::string& archive, const std::string& target,
                                                       bool overwrite, const std::string& root_name);

// An archive file opened and listed once: the restore extracts from that same file what was listed.
struct ListedArchive {
  const std::string& path;
  int fd;
  const apple_archive::ArchiveIndex& index;
};

// The same for an archive already opened and listed.
[[nodiscard]] Result<MergeCounts> staged_restore_named(const ListedArchive& archive,
                                                       const std::string& target, bool overwrite,
                                                       const std::string& root_name);

// The whole home folder: stages inside home and merges each child of the staged root into home (the
// staging folder itself is passed over); with overwrite home receives the root's metadata.
[[nodiscard]] Result<MergeCounts> staged_restore_home(const std::string& archive, const std::string& home,
                                                      bool overwrite, const std::string& root_name);
[[nodiscard]] Result<MergeCounts> staged_restore_home(const ListedArchive& archive, const std::string& home,
                                                      bool overwrite, const std::string& root_name);

// Copies source (any volume) into a staging folder beside target with ditto and merges the copy.
[[nodiscard]] Result<MergeCounts> copy_then_merge(const std::string& source, const std::string& target,
                                                  bool overwrite);

// The type-conflict pre-check of a merge; changes nothing.
[[nodiscard]] Status check_merge(const std::string& staged, const std::string& destination, bool overwrite);

[[nodiscard]] Result<MergeCounts> merge_tree(const std::string& staged, const std::string& destination,
                                             bool overwrite);

// The target's parent, every component checked without following links and created where missing;
// only "/tmp", "/var" and "/etc" may be links (they are replaced by their canonical form).
[[nodiscard]] Result<std::string> safe_parent(const std::string& target);

// The entry's own status; none when it does not exist.
[[nodiscard]] Result<std::optional<struct stat>> destination_metadata(const std::string& path);

// ACL, mode, owner (where allowed) and extended attributes of staged_dir onto destination_dir.
[[nodiscard]] Status copy_directory_metadata(const std::string& staged_dir,
                                             const std::string& destination_dir);

// The root folder's name of a home archive: the first top-level name, in sorted order, that does not
// begin with "._", provided every entry lies under it.
[[nodiscard]] Result<std::string> whole_home_root(std::span<const std::string> sorted_entries);

}  // namespace tessary::restore
