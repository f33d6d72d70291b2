/*
 * Finds out what the process may read by trying it: files are opened, folders are listed, and the
 * outcome is kept. check_full_disk_access takes its verdict from the privacy database alone; the
 * other user's Library and the home probes only fill the two path lists. check_read_permission
 * does the same for one path and puts a failure into its result.
 */
#include "backup/disk_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "backup/source_validation.h"
#include "common/c_path.h"
#include "common/error.h"
#include "common/path.h"
#include "common/text.h"
#include "platform/home_dir.h"

namespace tessary {

namespace {

constexpr char kSqliteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                    'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// stat needs search permission on the parent folders, not read permission on the path itself. True
// therefore means only that the path can be seen; callers still open or list it to learn whether
// it can be read.
bool status_readable(const std::string& path) {
  struct stat st {};
  return check_c_path(path) && ::stat(path.c_str(), &st) == 0;
}

// Opening the folder is the whole test; no entry is read, so an empty folder passes.
IoStatus list_folder(const std::string& path) {
  TRY_VOID(check_c_path(path));
  DIR* d = ::opendir(path.c_str());
  if (!d) return std::unexpected(IoError::last());
  ::closedir(d);
  return {};
}

bool has_sqlite_header(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  char buf[100];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // A failed read (n = -1) and a file shorter than 16 bytes both count as no access.
  return n >= 16 && std::memcmp(buf, kSqliteHeader, 16) == 0;
}

// The first other user's folder in listing order.
std::optional<std::string> other_user_folder(const std::string& users, const std::optional<std::string>& me) {
  if (!check_c_path(users)) return std::nullopt;
  DIR* d = ::opendir(users.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = ::readdir(d)) {
    std::string name = text::lossy_utf8(e->d_name);
    if (name == "." || name == "..") continue;
    // Joined from the raw name: the lossy text is for comparing only and may no longer match the
    // bytes on disk.
    const std::string path = paths::join(users, e->d_name);
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder here.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if ((me && name == *me) || name == "Shared" || name == "Guest" || name.starts_with(".")) continue;
    found = path;
    break;
  }
  ::closedir(d);
  return found;
}

}  // namespace

Json to_json(const FullDiskAccessStatus& s) {
  Json j = Json::object();
  j["has_full_disk_access"] = s.has_full_disk_access;
  j["tested_paths"] = s.tested_paths;
  j["inaccessible_paths"] = s.inaccessible_paths;
  return j;
}

Json to_json(const PermissionCheckResult& r) {
  Json j = Json::object();
  j["path"] = r.path;
  j["readable"] = r.readable;
  j["error_message"] = r.error_message ? Json(*r.error_message) : Json(nullptr);
  return j;
}

const ProtectedPaths& platform_protected_paths() {
#ifdef __APPLE__
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const ProtectedPaths paths{"/Library/Application Support/com.apple.TCC/TCC.db",
                                    "/Library/Application Support/com.apple.TCC",
                                    "/Users",
                                    {"Library/Mail", "Library/Safari", "Library/Messages"}};
#else
  // No privacy database: the grant is always there; the mail, browser and key stores are still probed.
  static const ProtectedPaths paths{
      std::nullopt, "", "/home", {".thunderbird", ".mozilla", ".local/share/keyrings"}};
#endif
  return paths;
}

FullDiskAccessStatus check_full_disk_access() {
  return check_full_disk_access(platform_protected_paths(), platform::find_home_dir());
}

FullDiskAccessStatus check_full_disk_access(const ProtectedPaths& paths,
                                            const std::optional<std::string>& home) {
  FullDiskAccessStatus out;
  out.has_full_disk_access = true;
  if (paths.privacy_database) {
    const std::string& db = *paths.privacy_database;
    out.tested_paths.push_back(db);
    // A database that can be seen must open and begin with the SQLite header; if stat already
    // fails, listing its folder decides instead.
    out.has_full_disk_access =
        status_readable(db) ? has_sqlite_header(db) : list_folder(paths.privacy_folder).has_value();
    if (!out.has_full_disk_access) out.inaccessible_paths.push_back(db);
  }

  std::optional<std::string> me;
  // Converted like the listed names, so both sides of the comparison have gone through the same
  // replacement of invalid bytes.
  if (home)
    if (auto name = paths::file_name(*home)) me = text::lossy_utf8(*name);
  if (auto other = other_user_folder(paths.users_folder, me)) {
    const std::string library = paths::join(*other, "Library");
    out.tested_paths.push_back(text::lossy_utf8(library));
    // The Library is listed as tested in either case, but as inaccessible only when it can be seen
    // and not listed.
    if (status_readable(library) && !list_folder(library))
      out.inaccessible_paths.push_back(text::lossy_utf8(library));
  }

  if (home) {
    for (const auto& probe : paths.home_probes) {
      const std::string p = paths::join(*home, probe);
      // A probe that cannot be seen enters neither list, since an application that was never used
      // has no such folder.
      if (!status_readable(p)) continue;
      out.tested_paths.push_back(text::lossy_utf8(p));
      if (!list_folder(p)) out.inaccessible_paths.push_back(text::lossy_utf8(p));
    }
  }
  return out;
}

PermissionCheckResult check_read_permission(const std::string& path) {
  // The result keeps the path as it was given; the expanded form is used only for the checks.
  PermissionCheckResult out{path, false, std::nullopt};
  const auto home = platform::find_home_dir();
  const std::string p = backup::expand_home(path, home.value_or(""));
  struct stat st {};
  if (!check_c_path(p) || ::stat(p.c_str(), &st) != 0) {
    out.error_message = "Path does not exist";
    return out;
  }
  if (S_ISREG(st.st_mode)) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      out.error_message = "No read permission: " + IoError::last().text;
      return out;
    }
    ::close(fd);
  } else if (auto listed = list_folder(p); !listed) {
    // Whatever is not a regular file is tried as a folder, so a FIFO or socket ends here with the
    // system's error text.
    out.error_message = "Cannot access directory: " + listed.error().text;
    return out;
  }
  out.readable = true;
  return out;
}

}  // namespace tessary
