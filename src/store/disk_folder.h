// Folders of a profile root's tree on the backup disk, opened from the target folder one component at a
// time without following a link. A disk can hold a link where `tessary`, `data/<ts>` or
// `inventories/<ts>` should be; everything read, written or removed through a DiskFolder stays in the
// folder that was opened, wherever such a link points. Any thread; a DiskFolder owns its descriptor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/fd.h"

namespace tessary {

// "{path}: a symbolic link on the backup disk, which is not followed": the refusal of a link found where
// the layout has a folder.
[[nodiscard]] std::string link_refused(std::string_view path);

class DiskFolder {
 public:
  DiskFolder(DiskFolder&&) noexcept = default;
  DiskFolder& operator=(DiskFolder&&) noexcept = default;

  [[nodiscard]] int fd() const { return fd_.get(); }
  // The folder's path as the user knows it, for texts.
  [[nodiscard]] const std::string& path() const { return path_; }
  // The path of name in the user's terms.
  [[nodiscard]] std::string path_of(std::string_view name) const;

  // A path that reaches exactly this folder (through the descriptor), and name in it: for path-based
  // helpers, which then look up only the names after it.
  [[nodiscard]] const std::string& at() const { return at_; }
  [[nodiscard]] std::string at(std::string_view name) const;
  // A text of such a helper with at() replaced by path().
  [[nodiscard]] std::string shown(std::string text) const;
  [[nodiscard]] Status shown(Status status) const;

  // The subfolder name; with create, made first when it is not there (mode 0777 less the umask). Not there: a
  // NotFound error. A link (never followed) or an entry that is not a folder: an InvalidInput error whose
  // text names it.
  [[nodiscard]] IoResult<DiskFolder> open(std::string_view name, bool create = false) const;

  // The names of the subfolders, in listing order; links and other entries are left out.
  [[nodiscard]] IoResult<std::vector<std::string>> folder_names() const;

  // The folder at path, following links (the target folder is the user's choice).
  [[nodiscard]] static IoResult<DiskFolder> open_path(const std::string& path);

 private:
  DiskFolder(platform::UniqueFd fd, std::string path);

  platform::UniqueFd fd_;
  std::string path_;
  std::string at_;
};

// The profile root of profile_id below the target (the layout of profile_root): the target folder as
// given, "tessary" and, for another profile than "standard", "profiles/<id>" without following a link.
// A malformed id is an InvalidInput error "Ungültige Profilkennung".
[[nodiscard]] IoResult<DiskFolder> open_profile_root(std::string_view target, std::string_view profile_id);

// The profile root at root, a path that profile_root formed for profile_id: the part above the root's own
// components ("tessary", and "profiles/<id>" for another profile) as given, those without following a
// link. With create, missing folders are made, above the root's components too.
[[nodiscard]] IoResult<DiskFolder> open_profile_root_path(const std::string& root,
                                                          std::string_view profile_id, bool create);

// The folder "<kind>/<timestamp>" (kind "data" or "inventories") of one backup below a profile root.
[[nodiscard]] IoResult<DiskFolder> open_backup_folder(const DiskFolder& root, std::string_view kind,
                                                      std::string_view timestamp);

// Removes the backup's data/<timestamp> and inventories/<timestamp> below root (links in their place are
// removed as links, nothing behind them is touched). A failure on the data folder is returned as
// data_failure followed by its text, and the inventories folder is then left alone; a failure on the
// inventories folder only goes to the standard error stream as "{caller}: {error}".
[[nodiscard]] Status remove_backup(const DiskFolder& root, std::string_view timestamp,
                                   std::string_view data_failure, std::string_view caller);

}  // namespace tessary
