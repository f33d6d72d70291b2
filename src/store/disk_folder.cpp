/*
 * Reaches folders on the backup disk through open descriptors, so that a link below the starting
 * path is refused and not followed. open_path opens the starting point, and open then goes down
 * one plain name at a time relative to the descriptor held. Each folder keeps two paths: the real
 * one for messages, and one through its descriptor for functions that need a path. The profile and
 * backup helpers chain these steps, and remove_backup uses them to delete a backup's data and
 * inventory.
 */
#include "store/disk_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "common/fs_query.h"
#include "common/path.h"
#include "common/text.h"
#include "services/protected_tree.h"
#include "store/backup_config.h"
#include "store/layout.h"

namespace tessary {

namespace {

// Keeps the errno beside a custom text, because callers such as list_backups decide by err and not
// by the wording.
IoError with_errno(IoErrorKind kind, int err, std::string text) {
  IoError e = IoError::custom(kind, std::move(text));
  e.err = err;
  return e;
}

IoError named(IoErrorKind kind, int err, std::string_view path, std::string_view why) {
  return with_errno(kind, err, fmt::format("{}: {}", text::lossy_utf8(path), why));
}

}  // namespace

std::string link_refused(std::string_view path) {
  return fmt::format("{}: a symbolic link on the backup disk, which is not followed", text::lossy_utf8(path));
}

// at_ is computed from fd_ after the move, so fd_ must be declared before at_ in the class.
DiskFolder::DiskFolder(platform::UniqueFd fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)), at_(platform::proc_fd_path(fd_.get())) {}

std::string DiskFolder::path_of(std::string_view name) const {
  return paths::join(path_, name);
}

// Resolves through the open descriptor, so the result is usable only while this object lives and
// must not appear in messages unless shown() has translated it.
std::string DiskFolder::at(std::string_view name) const {
  return paths::join(at_, name);
}

std::string DiskFolder::shown(std::string text) const {
  std::string out;
  size_t from = 0;
  for (size_t hit; (hit = text.find(at_, from)) != std::string::npos;) {
    const size_t end = hit + at_.size();
    // Guards against a longer descriptor number: when at_ ends in 7, a path that goes on as 71
    // belongs to another descriptor and stays unchanged.
    const bool whole = end == text.size() || text[end] < '0' || text[end] > '9';
    out.append(text, from, hit - from);
    out.append(whole ? path_ : at_);
    from = end;
  }
  out.append(text, from);
  return out;
}

Status DiskFolder::shown(Status status) const {
  if (!status) return fail_text(shown(std::move(status.error())));
  return {};
}

IoResult<DiskFolder> DiskFolder::open(std::string_view name, bool create) const {
  const std::string child = path_of(name);
  // The NUL check matters because c_str() would end the name there and a different folder would be
  // opened.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::unexpected(named(IoErrorKind::InvalidInput, EINVAL, child, "not a plain folder name"));
  const std::string n(name);
  // An entry that already exists is fine here, whatever its type; the open below decides whether
  // it is a real folder.
  if (create && ::mkdirat(fd_.get(), n.c_str(), 0777) != 0 && errno != EEXIST) {
    IoError e = IoError::last();
    return std::unexpected(named(e.kind, e.err, child, e.text));
  }
  platform::UniqueFd fd(::openat(fd_.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return DiskFolder(std::move(fd), child);
  // Saved at once, since the fstatat below may overwrite errno.
  const int err = errno;
  // Returned without the path, so that callers can ask not_found() and put in their own text.
  if (err == ENOENT) return std::unexpected(IoError::from_errno(err));
  struct stat st {};
  // Only explains the failure: the errno of the open need not tell a link from a plain file. The
  // ELOOP and ENOTDIR set here are what the catalogue uses to leave such entries out.
  if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      IoError e = IoError::custom(IoErrorKind::InvalidInput, link_refused(child));
      e.err = ELOOP;
      return std::unexpected(e);
    }
    if (!S_ISDIR(st.st_mode))
      return std::unexpected(named(IoErrorKind::InvalidInput, ENOTDIR, child, "not a folder"));
  }
  IoError e = IoError::from_errno(err);
  return std::unexpected(named(e.kind, err, child, e.text));
}

IoResult<std::vector<std::string>> DiskFolder::folder_names() const {
  auto entries = TRY(files::entries_with_types(fd_.get()));
  std::vector<std::string> names;
  for (auto& [name, type] : entries) {
    // Some file systems do not report entry types, so these are looked up; an entry that cannot be
    // examined is skipped.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    } else if (type != DT_DIR) {
      continue;
    }
    names.push_back(std::move(name));
  }
  return names;
}

IoResult<DiskFolder> DiskFolder::open_path(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(named(IoErrorKind::InvalidInput, EINVAL, path, "unexpected NUL byte"));
  // There is no O_NOFOLLOW here, so links in the given path are followed, unlike in open().
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    IoError e = IoError::last();
    if (e.not_found()) return std::unexpected(e);
    return std::unexpected(named(e.kind, e.err, path, e.text));
  }
  return DiskFolder(std::move(fd), path);
}

IoResult<DiskFolder> open_profile_root(std::string_view target, std::string_view profile_id) {
  auto root = profile_root(target, profile_id);
  if (!root) return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, root.error()));
  return open_profile_root_path(*root, profile_id, false);
}

IoResult<DiskFolder> open_profile_root_path(const std::string& root, std::string_view profile_id,
                                            bool create) {
  if (!is_valid_profile_id(profile_id))
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "Ungültige Profilkennung"));
  std::vector<std::string> own;
  std::string above = root;
  // Splits off the parts this application owns. "/m/tessary" for "standard" leaves "/m" and
  // {tessary}; "/m/tessary/profiles/laptop" leaves "/m" and {tessary, profiles, laptop}.
  for (int i = profile_id == "standard" ? 1 : 3; i > 0; --i) {
    auto name = paths::file_name(above);
    auto parent = paths::parent(above);
    if (!name || !parent)
      return std::unexpected(named(IoErrorKind::InvalidInput, EINVAL, root, "not a profile root"));
    own.insert(own.begin(), *name);
    // A relative root with a single part has an empty parent, which stands for the current
    // directory.
    above = parent->empty() ? std::string(".") : *parent;
  }
  if (create) {
    std::error_code ec;
    // Only the part above the owned folders is created by path; the owned ones are created one by
    // one below, where links are refused.
    std::filesystem::create_directories(above, ec);
    if (ec)
      return std::unexpected(named(io_error_kind(ec.value()), ec.value(), above, os_error_text(ec.value())));
  }
  DiskFolder folder = TRY(DiskFolder::open_path(above));
  // The child is opened before the assignment closes its parent, so each step starts from a valid
  // descriptor.
  for (const auto& name : own) folder = TRY(folder.open(name, create));
  return folder;
}

IoResult<DiskFolder> open_backup_folder(const DiskFolder& root, std::string_view kind,
                                        std::string_view timestamp) {
  DiskFolder folder = TRY(root.open(kind));
  return folder.open(timestamp);
}

namespace {

// Removes the folder name in parent with everything below it; a link there is removed, never followed.
Status remove_below(const DiskFolder& parent, const std::string& name) {
  return parent.shown(backup::remove_protected_tree(parent.at(name)));
}

}  // namespace

// Only a failure on the data folder fails the call. Afterwards the backup counts as deleted, so
// inventory problems go to standard error under the caller's name. An absent data or inventories
// folder is no problem.
Status remove_backup(const DiskFolder& root, std::string_view timestamp, std::string_view data_failure,
                     std::string_view caller) {
  const std::string name(timestamp);
  if (auto data = root.open("data"); data) {
    if (auto removed = remove_below(*data, name); !removed)
      return fail_text(std::string(data_failure) + removed.error());
  } else if (!data.error().not_found()) {
    return fail_text(std::string(data_failure) + data.error().text);
  }
  auto leftover = [&](std::string_view error) {
    std::fputs(fmt::format("{}: {}\n", caller, error).c_str(), stderr);
  };
  auto inventories = root.open("inventories");
  if (!inventories) {
    if (!inventories.error().not_found()) leftover(inventories.error().text);
    return {};
  }
  // Opened only to learn whether a real folder is there: a missing one ends the work quietly,
  // while a link is reported and left in place.
  if (auto folder = inventories->open(name); !folder) {
    if (!folder.error().not_found()) leftover(folder.error().text);
    return {};
  }
  if (auto removed = remove_below(*inventories, name); !removed) leftover(removed.error());
  return {};
}

}  // namespace tessary
