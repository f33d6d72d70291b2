/*
 * Reads, checks, applies and removes POSIX ACLs in their text form. Reading asks for the extended
 * attributes first and goes to libacl only when they may exist. Applying splits the text into
 * access and default entries and parses both before it touches the file. Descriptors reach the
 * path-based calls through their /proc/self/fd path, and the functions that take a path to a file
 * open it with O_PATH and hand over to the descriptor versions.
 */
#include "platform/acl.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "platform/fd.h"

namespace tessary::platform {

namespace {

constexpr std::string_view kDefault = "default:";

// libacl frees both its ACL objects and its texts with acl_free, so one deleter serves both
// pointer types.
struct AclFree {
  void operator()(void* p) const { acl_free(p); }
};
using Acl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;
using AclText = std::unique_ptr<char, AclFree>;

// ENOTSUP comes from a file system without ACLs, ENODATA from an entry without this attribute; for
// reading and removing alike, both mean there is nothing there.
bool no_acl_support(int err) {
  return err == ENOTSUP || err == ENODATA;
}

IoResult<std::string> entries_text(acl_t acl, const char* prefix) {
  AclText text(acl_to_any_text(acl, prefix, '\n', TEXT_NUMERIC_IDS));
  if (!text) return std::unexpected(IoError::last());
  std::string out = text.get();
  // libacl puts the separator between entries but not after the last one. The added newline
  // completes that line, so default entries can be appended straight after the access entries.
  if (!out.empty()) out += '\n';
  return out;
}

struct Parts {
  std::string access;
  std::string def;
};

// The most entries one ACL can hold on Linux (an extended attribute of at most 64 KiB, 8 bytes an entry).
// Checked before the text reaches libacl, whose parsing time grows with the square of the entries.
constexpr size_t kMaxEntries = (65536 - 4) / 8;

// Splits a canonical text into its access and default entries (each still one a line).
IoResult<Parts> split(const std::string& text) {
  // "user::rw-\ndefault:user::rwx\n" becomes access "user::rw-\n" and def "user::rwx\n". The
  // newline that ends the text starts no further line, while an empty line anywhere else is
  // refused.
  Parts parts;
  size_t access = 0, def = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (line.empty()) return std::unexpected(IoError::from_errno(EINVAL));
    // Access and default entries are counted apart. The limit works out at 8191 in whole numbers,
    // so the 8192nd entry of either kind fails.
    if (++(line.starts_with(kDefault) ? def : access) > kMaxEntries)
      return std::unexpected(IoError::from_errno(EINVAL));
    if (line.starts_with(kDefault)) {
      parts.def.append(line.substr(kDefault.size()));
      parts.def += '\n';
    } else {
      parts.access.append(line);
      parts.access += '\n';
    }
  }
  return parts;
}

IoResult<Acl> parse_entries(const std::string& entries) {
  Acl acl(acl_from_text(entries.c_str()));
  // Text can parse and still be no usable ACL, for instance when the owner, group or other entry
  // is missing, so acl_valid has to agree as well.
  if (!acl || acl_valid(acl.get()) != 0) return std::unexpected(IoError::from_errno(EINVAL));
  return acl;
}

// Whether fd certainly carries no ACL of the attribute name: asked through the handle itself, or for an
// O_PATH handle (which has no attributes of its own) through its /proc path self.
bool acl_absent(int fd, bool path_only, const std::string& self, const char* name) {
  // Size 0 asks only whether the attribute is there and how long it is. A failure for another
  // reason, such as denied access, does not count as absent, so acl_text goes on to the full read
  // and reports its error.
  const ssize_t n =
      path_only ? ::getxattr(self.c_str(), name, nullptr, 0) : ::fgetxattr(fd, name, nullptr, 0);
  return n < 0 && no_acl_support(errno);
}

}  // namespace

namespace {

// Whether the entry of type certainly carries neither an access nor (a folder) a default ACL.
bool no_acl(int fd, mode_t type, bool path_only, const std::string& self) {
  return S_ISLNK(type) || (acl_absent(fd, path_only, self, "system.posix_acl_access") &&
                           (!S_ISDIR(type) || acl_absent(fd, path_only, self, "system.posix_acl_default")));
}

IoResult<std::string> acl_text(int fd, mode_t type, bool path_only) {
  const std::string self = proc_fd_path(fd);
  // Most entries carry no ACL: one attribute query answers that without libacl's lookups.
  if (no_acl(fd, type, path_only, self)) return std::string{};
  std::string out;
  Acl access(acl_get_file(self.c_str(), ACL_TYPE_ACCESS));
  if (!access) {
    if (!no_acl_support(errno)) return std::unexpected(IoError::last());
  } else {
    // For a file without an extended ACL, libacl builds one from the mode bits. acl_equiv_mode
    // returns 0 when the mode bits say everything, and then no text is written.
    int equiv = acl_equiv_mode(access.get(), nullptr);
    if (equiv < 0) return std::unexpected(IoError::last());
    if (equiv > 0) out += TRY(entries_text(access.get(), nullptr));
  }
  if (S_ISDIR(type)) {
    Acl def(acl_get_file(self.c_str(), ACL_TYPE_DEFAULT));
    if (!def) {
      if (!no_acl_support(errno)) return std::unexpected(IoError::last());
    } else if (acl_entries(def.get()) > 0) {
      out += TRY(entries_text(def.get(), kDefault.data()));
    }
  }
  return out;
}

}  // namespace

IoResult<std::string> read_acl_text_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  if (S_ISLNK(st.st_mode)) return std::string{};
  // The open flags tell an O_PATH handle from an ordinary one; fgetxattr refuses the former, so
  // acl_text must know which it has.
  const int mode = ::fcntl(fd, F_GETFL);
  if (mode < 0) return std::unexpected(IoError::last());
  return acl_text(fd, st.st_mode, (mode & O_PATH) != 0);
}

IoResult<std::string> read_acl_text_open(int fd, mode_t type) {
  return acl_text(fd, type, false);
}

bool acl_surely_absent(int fd, mode_t type) {
  // The empty path is never used, because path_only is false. A false result does not prove that
  // an ACL exists: a failed query gives it too.
  return no_acl(fd, type, false, std::string());
}

IoResult<std::string> read_acl_text(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last());
  return read_acl_text_fd(fd.get());
}

bool is_valid_acl_text(const std::string& text) {
  // Runs the same split and parse as apply_acl_text_fd but touches no file. The empty text is
  // valid, as it stands for no ACL.
  auto parts = split(text);
  if (!parts) return false;
  if (!parts->access.empty() && !parse_entries(parts->access)) return false;
  if (!parts->def.empty() && !parse_entries(parts->def)) return false;
  return true;
}

IoStatus clear_acl_fd(int fd) {
  const std::string self = proc_fd_path(fd);
  // An error other than "no ACL" ends the loop at once, so a failure on the access ACL leaves the
  // default one in place.
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (::removexattr(self.c_str(), name) != 0 && !no_acl_support(errno))
      return std::unexpected(IoError::last());
  }
  return {};
}

IoStatus apply_acl_text_fd(int fd, const std::string& text) {
  // Everything that can be refused from the text or the file type is checked before the first
  // change. The access ACL is then written before the default one, and a failure on the second
  // does not undo the first.
  Parts parts = TRY(split(text));
  Acl access, def;
  if (!parts.access.empty()) access = TRY(parse_entries(parts.access));
  if (!parts.def.empty()) def = TRY(parse_entries(parts.def));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  if (S_ISLNK(st.st_mode)) {
    if (text.empty()) return {};
    return std::unexpected(IoError::from_errno(ENOTSUP));
  }
  if (def && !S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTSUP));
  const std::string self = proc_fd_path(fd);
  if (access) {
    if (acl_set_file(self.c_str(), ACL_TYPE_ACCESS, access.get()) != 0)
      return std::unexpected(IoError::last());
  } else if (::removexattr(self.c_str(), "system.posix_acl_access") != 0 && !no_acl_support(errno)) {
    return std::unexpected(IoError::last());
  }
  if (def) {
    // A part that is missing from the text is removed from the file, so an old default ACL does
    // not survive. Other file types have none to remove.
    if (acl_set_file(self.c_str(), ACL_TYPE_DEFAULT, def.get()) != 0) return std::unexpected(IoError::last());
  } else if (S_ISDIR(st.st_mode) && ::removexattr(self.c_str(), "system.posix_acl_default") != 0 &&
             !no_acl_support(errno)) {
    return std::unexpected(IoError::last());
  }
  return {};
}

IoStatus apply_acl_text(const std::string& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last());
  return apply_acl_text_fd(fd.get(), text);
}

}  // namespace tessary::platform
