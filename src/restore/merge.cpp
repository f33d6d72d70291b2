/*
 * Restores archived or copied trees by moving entries out of a staging folder. That folder is made
 * beside the destination, or inside the home folder, so that moves can normally stay renames
 * within one file system. The restores open the destination's parent without following links, and
 * check_at looks for conflicts across the whole tree before merge_at and merge_dirs move the first
 * entry. Both sides travel as an open folder plus a name, so long paths are not resolved again
 * between steps. Folders their owner cannot enter get a wider mode while they are worked on.
 */
#include "restore/merge.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/capability.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "archive/apple_archive.h"
#include "common/c_path.h"
#include "common/path.h"
#include "common/text.h"
#include "platform/acl.h"
#include "platform/fd.h"
#include "platform/file_flags.h"
#include "platform/tool_path.h"
#include "platform/xattr.h"
#include "restore/restore_internal.h"
#include "restore/staging.h"
#include "services/archive_flags.h"
#include "services/cancel.h"
#include "services/durable.h"
#include "services/path_checks.h"
#include "services/process.h"

namespace tessary::restore {

namespace {

using platform::UniqueFd;

// Linux refuses to rename, remove or change an entry carrying either flag, so they come off the
// staged entry before a move and go on again as the last step.
constexpr std::uint32_t kUserLockFlags = platform::kUfImmutable | platform::kUfAppend;
constexpr auto kCopyTimeout = std::chrono::seconds(3600);
// A no-replace rename that loses a race is looked at again, a few times at most.
constexpr int kRenameAttempts = 4;

std::string err_text(int err) {
  return IoError::from_errno(err).text;
}

using text::shown;

std::string conflict(const std::string& dpath) {
  return fmt::format("Directory/type conflict at {}", shown(dpath));
}

// The status of name in dir itself; none when it does not exist.
Result<std::optional<struct stat>> stat_at(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  // Only a missing entry counts as none; other failures, such as a denied search, stay errors so
  // that they cannot pass for a free name.
  if (errno == ENOENT) return std::optional<struct stat>{};
  return fail_text(err_text(errno));
}

Result<struct stat> stat_present(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_text(err_text(errno));
  return st;
}

Result<UniqueFd> open_dir_at(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_text(err_text(errno));
  return UniqueFd(fd);
}

Result<UniqueFd> open_dir(const std::string& path) {
  if (auto ok = check_c_path(path); !ok) return fail_text(ok.error().text);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_text(err_text(errno));
  return UniqueFd(fd);
}

// The path of name inside an open folder that the kernel resolves through that folder.
std::string at_path(int dir, const std::string& name) {
  return platform::proc_fd_path(dir) + "/" + name;
}

// A flag text of archive_flags::set names the path it was given; show the real one instead.
std::string reword(std::string text, const std::string& given, const std::string& real) {
  const std::string g = shown(given);
  if (text.starts_with(g)) text = shown(real) + text.substr(g.size());
  return text;
}

Result<std::uint32_t> flags_at(int dir, const std::string& name) {
  auto f = platform::read_flags_at(dir, name);
  if (!f) return fail_text(f.error().text);
  return *f;
}

Status set_flags_at(int dir, const std::string& name, const std::string& real, std::uint32_t flags) {
  const std::string p = at_path(dir, name);
  if (auto r = archive_flags::set(p, flags); !r) return fail_text(reword(r.error(), p, real));
  return {};
}

// Owner read, write and search on a folder, given by name in its parent: a folder without them (0000)
// cannot be opened to change its mode.
Status open_up(int dir, const std::string& name, const struct stat& st) {
  if ((st.st_mode & S_IRWXU) == S_IRWXU) return {};
  // Adds to the bits already there: 0050 becomes 0750, and special bits such as setgid stay.
  if (::fchmodat(dir, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0) != 0)
    return fail_text(err_text(errno));
  return {};
}

// A folder opened after open_up, whose mode is put back when it closes unless keep_mode() was called.
// When its mode cannot be changed (a folder of another user), the open answers as it would have.
class OpenedUp {
 public:
  static Result<OpenedUp> open(int dir, const std::string& name, const struct stat& st) {
    const bool changed = (st.st_mode & S_IRWXU) != S_IRWXU && open_up(dir, name, st).has_value();
    // Built before the folder is opened, so that a failed open still puts the mode back through
    // the destructor. A mode that was not changed is stored as none and left alone.
    OpenedUp out(dir, name, changed ? std::optional<mode_t>(st.st_mode & 07777) : std::nullopt);
    out.fd_ = TRY(open_dir_at(dir, name));
    return out;
  }
  // Takes the mode away from the source, or both destructors would put it back, the first while
  // the folder is still in use.
  OpenedUp(OpenedUp&& o) noexcept
      : dir_(o.dir_), name_(o.name_), mode_(std::exchange(o.mode_, std::nullopt)), fd_(std::move(o.fd_)) {}
  OpenedUp& operator=(OpenedUp&&) = delete;
  ~OpenedUp() {
    if (mode_) (void)::fchmodat(dir_, name_.c_str(), *mode_, 0);
  }
  [[nodiscard]] int get() const { return fd_.get(); }
  void keep_mode() { mode_.reset(); }

 private:
  OpenedUp(int dir, const std::string& name, std::optional<mode_t> mode)
      : dir_(dir), name_(name), mode_(mode) {}
  int dir_;
  // A reference, as in Side: the string, and the folder behind dir_, must outlive this object.
  const std::string& name_;
  std::optional<mode_t> mode_;
  UniqueFd fd_;
};

// One end of a merge. The folder and name do the work, path is for messages. The folder is
// borrowed and the name is a reference, so both must outlive the Side.
struct Side {
  int dir;
  const std::string& name;
  std::string path;
};

std::string child_path(const std::string& parent, const std::string& name) {
  return paths::join(parent, name);
}

Status check_at(const Side& s, const Side& d, bool overwrite, const std::string* skip = nullptr);

Status check_children(int sfd, const std::string& spath, int dfd, const std::string& dpath, bool overwrite,
                      const std::string* skip) {
  auto names = TRY(list_dir(sfd));
  for (const auto& n : names) {
    // Applies to this level only: the calls below pass no skip, so a deeper entry of the same name
    // is checked as usual.
    if (skip && n == *skip) continue;
    TRY_VOID(check_at(Side{sfd, n, child_path(spath, n)}, Side{dfd, n, child_path(dpath, n)}, overwrite));
  }
  return {};
}

// Compares the trees without moving anything and stops at the first failure. It goes down only
// where both sides are folders, since below a missing destination nothing can collide. A staged
// folder "docs" over a file "docs" fails with overwrite; without it the pair passes, and merge_at
// later counts it as one skipped entry.
Status check_at(const Side& s, const Side& d, bool overwrite, const std::string* skip) {
  auto sst = TRY(stat_present(s.dir, s.name));
  auto dst = TRY(stat_at(d.dir, d.name));
  if (!dst) return {};
  const bool sdir = S_ISDIR(sst.st_mode), ddir = S_ISDIR(dst->st_mode);
  if (sdir && ddir) {
    auto sfd = TRY(OpenedUp::open(s.dir, s.name, sst));
    auto dfd = TRY(OpenedUp::open(d.dir, d.name, *dst));
    return check_children(sfd.get(), s.path, dfd.get(), d.path, overwrite, skip);
  }
  if (overwrite && sdir != ddir) return fail_text(conflict(d.path));
  return {};
}

// Destination missing: one move that never replaces. False when an entry appeared there meanwhile.
Result<bool> move_new(const Side& s, const struct stat& sst, std::uint32_t flags, const Side& d) {
  // The order matters: lock flags come off first because they forbid the move, the mode is
  // restored at the new place, and the flags come last because an immutable entry would refuse the
  // chmod.
  const bool is_dir = S_ISDIR(sst.st_mode);
  TRY_VOID(set_flags_at(s.dir, s.name, s.path, flags & ~kUserLockFlags));
  // Moving a folder to another parent rewrites its "..", which needs write permission on it.
  if (is_dir) TRY_VOID(open_up(s.dir, s.name, sst));
  if (auto moved = backup::move_new_at(s.dir, s.name, d.dir, d.name); !moved) {
    if (moved.error().kind == IoErrorKind::AlreadyExists) return false;
    return fail_text(fmt::format("Cannot restore {}: {}", shown(d.path), moved.error().text));
  }
  if (is_dir && (sst.st_mode & S_IRWXU) != S_IRWXU &&
      ::fchmodat(d.dir, d.name.c_str(), sst.st_mode & 07777, 0) != 0)
    return fail_text(err_text(errno));
  TRY_VOID(set_flags_at(d.dir, d.name, d.path, flags));
  return true;
}

// Makes the destination folder match the staged one in ACL, owner, mode and attributes; times and
// flags are left to the caller. sst has to be the status from before open_up, or the widened mode
// would be copied instead of the real one.
Status copy_metadata_fd(int sfd, const struct stat& sst, int dfd, const std::string& dpath) {
  auto failed = [&](const std::string& e) {
    return fail_text(fmt::format("Cannot restore directory metadata {}: {}", shown(dpath), e));
  };
  auto acl = platform::read_acl_text_fd(sfd);
  if (!acl) return failed(acl.error().text);
  if (auto r = platform::apply_acl_text_fd(dfd, *acl); !r) return failed(r.error().text);
  struct stat dst;
  if (::fstat(dfd, &dst) != 0) return failed(err_text(errno));
  // The owner comes along where the process may set it, as the system copy does.
  if ((dst.st_uid != sst.st_uid || dst.st_gid != sst.st_gid) && ::fchown(dfd, sst.st_uid, sst.st_gid) != 0 &&
      errno != EPERM)
    return failed(err_text(errno));
  if (::fchmod(dfd, sst.st_mode & 07777) != 0) return failed(err_text(errno));
  auto wanted = platform::list_xattrs_fd(sfd);
  if (!wanted) return failed(wanted.error().text);
  auto present = platform::list_xattrs_fd(dfd);
  if (!present) return failed(present.error().text);
  // Attributes the staged folder lacks are removed, so the result is its set and not a union. The
  // listed names come without "user.", which the direct system call needs back.
  for (const auto& name : *present) {
    if (std::find(wanted->begin(), wanted->end(), name) != wanted->end()) continue;
    if (::fremovexattr(dfd, ("user." + name).c_str()) != 0 && errno != ENODATA)
      return failed(err_text(errno));
  }
  for (const auto& name : *wanted) {
    auto value = platform::get_xattr_fd(sfd, name);
    if (!value) return failed(value.error().text);
    if (!*value) continue;
    if (auto r = platform::set_xattr_fd(dfd, name, **value); !r) return failed(r.error().text);
  }
  return {};
}

Result<MergeCounts> merge_at(const Side& s, const Side& d, bool overwrite);

// Both sides folders: the children merge one by one; with overwrite the destination then takes the staged
// folder's metadata, times and flags.
Result<MergeCounts> merge_dirs(const Side& s, const struct stat& sst, std::uint32_t flags, const Side& d,
                               const struct stat& dst, bool overwrite, const std::string* skip) {
  // Taking children out of a folder fails while it is locked or not writable, so the staged folder
  // is unlocked and opened up first; sst and flags still hold what was read before.
  TRY_VOID(set_flags_at(s.dir, s.name, s.path, flags & ~kUserLockFlags));
  TRY_VOID(open_up(s.dir, s.name, sst));
  auto sfd = TRY(open_dir_at(s.dir, s.name));
  // An existing folder the user cannot enter is entered all the same and gets its mode back after.
  auto dfd = TRY(OpenedUp::open(d.dir, d.name, dst));
  auto names = TRY(list_dir(sfd.get()));
  MergeCounts sum;
  for (const auto& n : names) {
    if (skip && n == *skip) continue;
    sum += TRY(merge_at(Side{sfd.get(), n, child_path(s.path, n)}, Side{dfd.get(), n, child_path(d.path, n)},
                        overwrite));
  }
  // Without overwrite the existing folder keeps its own metadata, and dfd puts back a widened mode
  // on return.
  if (!overwrite) return sum;
  TRY_VOID(copy_metadata_fd(sfd.get(), sst, dfd.get(), d.path));
  // The staged mode is in place now; without this call the destructor would put the old one back.
  // Until here an early return should restore it, so the call cannot move up.
  dfd.keep_mode();
  // Times follow the moves and the metadata, because each child moved in changes the folder's
  // modification time; flags follow the times, because an immutable folder refuses new ones.
  const struct timespec times[2] = {sst.st_atim, sst.st_mtim};
  if (::futimens(dfd.get(), times) != 0) return fail_text(err_text(errno));
  TRY_VOID(set_flags_at(d.dir, d.name, d.path, flags));
  return sum;
}

// Decides for one entry and recurses through merge_dirs. Say "docs" is a folder on both sides,
// staged with files a and b, existing with a: without overwrite b moves and a is skipped, giving
// {1, 1}; with overwrite both move, giving {2, 0}. A folder moved whole counts as one, and a
// merged folder adds nothing of its own.
Result<MergeCounts> merge_at(const Side& s, const Side& d, bool overwrite) {
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    if (any_cancelled()) return fail_text(kVorgangAbgebrochen);
    auto sst = TRY(stat_present(s.dir, s.name));
    const std::uint32_t flags = TRY(flags_at(s.dir, s.name));
    auto dst = TRY(stat_at(d.dir, d.name));
    const bool sdir = S_ISDIR(sst.st_mode);
    if (!dst) {
      if (TRY(move_new(s, sst, flags, d))) return MergeCounts{1, 0};
      continue;  // created meanwhile: judge it as an existing entry
    }
    const bool ddir = S_ISDIR(dst->st_mode);
    if (sdir && ddir) return merge_dirs(s, sst, flags, d, *dst, overwrite, nullptr);
    if (sdir != ddir && overwrite) return fail_text(conflict(d.path));
    if (!overwrite) return MergeCounts{0, 1};
    TRY_VOID(set_flags_at(s.dir, s.name, s.path, flags & ~kUserLockFlags));
    // The rename replaces the old entry in one step, so a reader finds either the old or the new
    // one.
    if (::renameat(s.dir, s.name.c_str(), d.dir, d.name.c_str()) != 0)
      return fail_text(fmt::format("Cannot restore {}: {}", shown(d.path), err_text(errno)));
    TRY_VOID(set_flags_at(d.dir, d.name, d.path, flags));
    return MergeCounts{1, 0};
  }
  // Reached only when each attempt found the name free and then lost it to another entry.
  return fail_text(fmt::format("Cannot restore {}: {}", shown(d.path), err_text(EEXIST)));
}

// An open folder with the path it was reached by.
struct OpenDir {
  UniqueFd fd;
  std::string path;
};

// Walks the components of an absolute folder path from the root without following links, creating
// missing folders one by one. With special_links, "/tmp", "/var" and "/etc" may be links and are replaced
// by their canonical form.
Result<OpenDir> walk_parent(const std::string& parent_path, bool special_links) {
  // cur is the folder reached so far; each component is looked up in it and not by full path. Say
  // /tmp is a link to /data/tmp: for "/tmp/a", cur becomes the walked /data/tmp and the loop goes
  // on with a, so the returned path is the canonical one.
  OpenDir cur{TRY(open_dir("/")), "/"};
  for (const auto& c : paths::components(parent_path)) {
    if (c.kind == paths::ComponentKind::Root) continue;
    if (c.kind != paths::ComponentKind::Normal) return fail_text("Invalid restore target");
    const std::string name(c.text);
    const std::string next = paths::join(cur.path, name);
    auto st = TRY(stat_at(cur.fd.get(), name));
    if (!st) {
      // EEXIST means another process was faster; the status read next decides whether its entry
      // will do.
      if (::mkdirat(cur.fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return fail_text(err_text(errno));
      st = TRY(stat_present(cur.fd.get(), name));
    }
    if (S_ISLNK(st->st_mode)) {
      if (!special_links || (next != "/tmp" && next != "/var" && next != "/etc"))
        return fail_text(fmt::format("Restore parent is a symlink: {}", shown(next)));
      // The canonical form is expected to hold no links, so the inner walk refuses them all, these
      // three included.
      cur = TRY(walk_parent(TRY(canonical(next)), false));
      continue;
    }
    if (!S_ISDIR(st->st_mode))
      return fail_text(fmt::format("Restore parent is not a directory: {}", shown(next)));
    int fd = ::openat(cur.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      // Replaced by a link since it was examined.
      if (e == ELOOP) return fail_text(fmt::format("Restore parent is a symlink: {}", shown(next)));
      if (e == ENOTDIR) return fail_text(fmt::format("Restore parent is not a directory: {}", shown(next)));
      return fail_text(err_text(e));
    }
    cur = OpenDir{UniqueFd(fd), next};
  }
  return cur;
}

// Creates the missing folders above target, so checks that should leave the disk untouched belong
// before it. The path it returns may differ from the given one, see walk_parent.
Result<OpenDir> safe_parent_dir(const std::string& target) {
  if (!paths::is_absolute(target)) return fail_text("Restore target must be absolute");
  if (auto ok = check_c_path(target); !ok) return fail_text(ok.error().text);
  auto parent = paths::parent(target);
  if (!parent) return fail_text("Cannot restore filesystem root");
  // Refused before the walk creates any folder on the way.
  for (const auto& c : paths::components(*parent))
    if (c.kind == paths::ComponentKind::ParentDir) return fail_text("Invalid restore target");
  return walk_parent(*parent, true);
}

// The parent folder of a path the caller trusts, opened as it is.
struct Located {
  OpenDir parent;
  std::string name;
};

Result<Located> locate(const std::string& path) {
  auto name = paths::file_name(path);
  if (!name) return fail_text("Invalid target");
  auto parent = paths::parent(path);
  // A bare name such as "data" has no parent part and is looked up in the working folder.
  std::string p = parent && !parent->empty() ? *parent : ".";
  auto fd = TRY(open_dir(p));
  return Located{OpenDir{std::move(fd), p}, *name};
}

struct Destination {
  OpenDir parent;
  std::string name;
  std::string path;
};

Result<Destination> destination_of(const std::string& target) {
  auto parent = TRY(safe_parent_dir(target));
  auto name = paths::file_name(target);
  if (!name) return fail_text("Invalid target");
  std::string path = paths::join(parent.path, *name);
  return Destination{std::move(parent), *name, std::move(path)};
}

// A staging folder created in the open folder dir by its path, then reached through dir itself, so a
// parent swapped in between is noticed.
Result<std::pair<Staging, UniqueFd>> stage_in(const OpenDir& dir, std::string_view prefix) {
  (void)sweep_leftovers(dir.path, std::span(&prefix, 1));
  auto staging = TRY(Staging::create(dir.path, prefix));
  auto name = paths::file_name(staging.path());
  if (!name) return fail_text("Invalid target");
  auto fd = TRY(open_dir_at(dir.fd.get(), *name));
  return std::pair{std::move(staging), std::move(fd)};
}

}  // namespace

Result<std::vector<std::string>> list_dir(int dir) {
  // Opening "." gives a read position of its own: a dup would share it, and a second listing of
  // the same folder would start where the first ended. closedir then closes this descriptor and
  // leaves the caller's open.
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_text(err_text(errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return fail_text(err_text(e));
  }
  // The names are gathered before anything is done with them, as the merge moves entries out of
  // the folder it walks.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return fail_text(err_text(e));
  return names;
}

namespace {

// Opens and lists archive, then runs restore on it.
template <typename Restore>
Result<MergeCounts> with_listed(const std::string& archive, Restore restore) {
  auto fd = TRY(apple_archive::open_archive(archive));
  auto index = TRY(apple_archive::inspect(fd.get(), archive));
  return restore(ListedArchive{archive, fd.get(), index});
}

// Linux lets only a process with CAP_LINUX_IMMUTABLE set the immutable and append-only flags.
bool may_set_lock_flags() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  // The capability set spans two 32-bit words; CAP_LINUX_IMMUTABLE is number 9, so bit 9 of the
  // first word, mask 0x200.
  return (data[CAP_LINUX_IMMUTABLE / 32].effective & (1u << (CAP_LINUX_IMMUTABLE % 32))) != 0;
}

// Refuses an archive holding an entry with a flag this process cannot set, before anything is extracted;
// names the first such entry by where it would go.
Status require_settable_flags(const apple_archive::ArchiveIndex& index, const std::string& root_name,
                              const std::string& destination) {
  if (may_set_lock_flags()) return {};
  for (const auto& [path, entry] : index) {
    if (!entry.flg || !(*entry.flg & kUserLockFlags)) continue;
    auto rest = paths::strip_prefix(path, root_name);
    // With root "data" and destination "/srv/x", the entry "data/a" is reported as "/srv/x/a" and
    // the root itself as "/srv/x".
    const std::string where = rest && !rest->empty() ? paths::join(destination, *rest) : destination;
    return fail_text(
        fmt::format("Cannot restore {}: only root may set its immutable or append-only flag", shown(where)));
  }
  return {};
}

// The merge's answer once staging is removed: a removal that fails after a merge is a problem of it.
Result<MergeCounts> removing(Staging& staging, Result<MergeCounts> merged) {
  // Runs whether or not the merge succeeded. After a failed merge its own error is the one
  // returned, ahead of one from the removal.
  auto removed = staging.remove();
  if (merged && !removed) merged->problems.push_back(std::move(removed).error());
  return merged;
}

}  // namespace

Result<MergeCounts> staged_restore_named(const std::string& archive, const std::string& target,
                                         bool overwrite, const std::string& root_name) {
  return with_listed(archive, [&](const ListedArchive& listed) {
    return staged_restore_named(listed, target, overwrite, root_name);
  });
}

Result<MergeCounts> staged_restore_named(const ListedArchive& archive, const std::string& target,
                                         bool overwrite, const std::string& root_name) {
  // Both checks read just the index and come before destination_of, which may create folders.
  TRY_VOID(require_root(std::span<const std::string>(entry_paths(archive.index)), root_name));
  TRY_VOID(require_settable_flags(archive.index, root_name, target));
  auto dest = TRY(destination_of(target));
  auto [staging, stage_fd] = TRY(stage_in(dest.parent, ".tessary-restore"));
  // The lambda is called on the spot, so a TRY inside leaves only the lambda and removing() still
  // gets to clear the staging folder.
  return removing(staging, [&]() -> Result<MergeCounts> {
    TRY_VOID(apple_archive::extract(archive.fd, archive.path, staging.path(), std::nullopt, &archive.index));
    const Side s{stage_fd.get(), root_name, paths::join(staging.path(), root_name)};
    const Side d{dest.parent.fd.get(), dest.name, dest.path};
    // Goes over the whole tree before the first move: a conflict deep down then leaves the
    // destination's entries as they were.
    TRY_VOID(check_at(s, d, overwrite));
    return merge_at(s, d, overwrite);
  }());
}

Result<MergeCounts> staged_restore_home(const std::string& archive, const std::string& home, bool overwrite,
                                        const std::string& root_name) {
  return with_listed(archive, [&](const ListedArchive& listed) {
    return staged_restore_home(listed, home, overwrite, root_name);
  });
}

// Like staged_restore_named, but for a home folder that must exist already and that holds the
// staging folder itself. The root is therefore merged through merge_dirs directly, with the
// staging folder's name skipped.
Result<MergeCounts> staged_restore_home(const ListedArchive& archive, const std::string& home, bool overwrite,
                                        const std::string& root_name) {
  TRY_VOID(require_root(std::span<const std::string>(entry_paths(archive.index)), root_name));
  TRY_VOID(require_settable_flags(archive.index, root_name, home));
  auto dest = TRY(destination_of(home));
  auto home_st = TRY(stat_at(dest.parent.fd.get(), dest.name));
  if (!home_st || !S_ISDIR(home_st->st_mode)) return fail_text(err_text(home_st ? ENOTDIR : ENOENT));
  OpenDir home_dir{TRY(open_dir_at(dest.parent.fd.get(), dest.name)), dest.path};
  auto [staging, stage_fd] = TRY(stage_in(home_dir, ".tessary-restore"));
  // An archived entry that bears this name is passed over at the top level; merging it would mix
  // it with the staging folder in use.
  const std::string stage_name = *paths::file_name(staging.path());
  // Zeroed, so S_ISDIR stays false until the archived root has proved to be a folder.
  struct stat root_st {};
  auto merged = removing(staging, [&]() -> Result<MergeCounts> {
    TRY_VOID(apple_archive::extract(archive.fd, archive.path, staging.path(), std::nullopt, &archive.index));
    const Side s{stage_fd.get(), root_name, paths::join(staging.path(), root_name)};
    const Side d{dest.parent.fd.get(), dest.name, dest.path};
    auto sst = TRY(stat_present(s.dir, s.name));
    if (!S_ISDIR(sst.st_mode)) {
      if (overwrite) return fail_text(conflict(d.path));
      return MergeCounts{0, 1};
    }
    root_st = sst;
    {
      auto sfd = TRY(OpenedUp::open(s.dir, s.name, sst));
      TRY_VOID(check_children(sfd.get(), s.path, home_dir.fd.get(), d.path, overwrite, &stage_name));
    }
    // merge_at asks this for each entry, but the root does not pass through it.
    if (any_cancelled()) return fail_text(kVorgangAbgebrochen);
    const std::uint32_t flags = TRY(flags_at(s.dir, s.name));
    return merge_dirs(s, sst, flags, d, *home_st, overwrite, &stage_name);
  }());
  if (!merged || !overwrite || !S_ISDIR(root_st.st_mode)) return merged;
  // Removing the staging folder inside touches the folder's times: give it the archived ones again.
  const struct timespec times[2] = {root_st.st_atim, root_st.st_mtim};
  if (::futimens(home_dir.fd.get(), times) != 0) return fail_text(err_text(errno));
  return merged;
}

// The merge moves entries away, so it works on a copy named "item" and source keeps its own.
// Conflicts are looked for in source before copying, which spares a long copy that could not be
// merged.
Result<MergeCounts> copy_then_merge(const std::string& source, const std::string& target, bool overwrite) {
  auto dest = TRY(destination_of(target));
  const Side d{dest.parent.fd.get(), dest.name, dest.path};
  {
    auto src = TRY(locate(source));
    TRY_VOID(check_at(Side{src.parent.fd.get(), src.name, source}, d, overwrite));
  }
  auto [staging, stage_fd] = TRY(stage_in(dest.parent, ".tessary-merge"));
  return removing(staging, [&]() -> Result<MergeCounts> {
    const std::string copy = paths::join(staging.path(), "item");
    auto out = TRY(
        run_with_timeout(Command(platform::tool_path(platform::Tool::Ditto), {source, copy}), kCopyTimeout));
    TRY_VOID(require_success("Copy restore data", out));
    return merge_at(Side{stage_fd.get(), "item", copy}, d, overwrite);
  }());
}

Status check_merge(const std::string& staged, const std::string& destination, bool overwrite) {
  auto s = TRY(locate(staged));
  auto d = TRY(locate(destination));
  return check_at(Side{s.parent.fd.get(), s.name, staged}, Side{d.parent.fd.get(), d.name, destination},
                  overwrite);
}

// Moves entries out of staged as it goes and does not check beforehand: a conflict met midway
// leaves the earlier entries moved. Callers who want a refusal up front run check_merge with the
// same arguments first.
Result<MergeCounts> merge_tree(const std::string& staged, const std::string& destination, bool overwrite) {
  auto s = TRY(locate(staged));
  auto d = TRY(locate(destination));
  return merge_at(Side{s.parent.fd.get(), s.name, staged}, Side{d.parent.fd.get(), d.name, destination},
                  overwrite);
}

Result<std::string> safe_parent(const std::string& target) {
  auto dir = TRY(safe_parent_dir(target));
  return dir.path;
}

Result<std::optional<struct stat>> destination_metadata(const std::string& path) {
  if (auto ok = check_c_path(path); !ok) return fail_text(ok.error().text);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return st;
  if (errno == ENOENT) return std::optional<struct stat>{};
  return fail_text(err_text(errno));
}

// Times and flags are not copied here; merge_dirs adds those itself after the shared helper. A
// link in last place is refused on both sides.
Status copy_directory_metadata(const std::string& staged_dir, const std::string& destination_dir) {
  if (auto ok = check_c_path(staged_dir); !ok) return fail_text(ok.error().text);
  if (auto ok = check_c_path(destination_dir); !ok) return fail_text(ok.error().text);
  auto failed = [&](int e) {
    return fail_text(
        fmt::format("Cannot restore directory metadata {}: {}", shown(destination_dir), err_text(e)));
  };
  int sfd = ::open(staged_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sfd < 0) return failed(errno);
  UniqueFd s(sfd);
  int dfd = ::open(destination_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return failed(errno);
  UniqueFd d(dfd);
  struct stat sst;
  if (::fstat(s.get(), &sst) != 0) return failed(errno);
  return copy_metadata_fd(s.get(), sst, d.get(), destination_dir);
}

// Finds the one top folder of a home archive. Names starting with "._", the companions in which
// macOS stores attributes, are passed over: from "._home", "home", "home/docs" the answer is
// "home". The first other name is the candidate, and require_root judges it against the whole
// list; a list of nothing but companions gives an error.
Result<std::string> whole_home_root(std::span<const std::string> sorted_entries) {
  for (const auto& entry : sorted_entries) {
    auto comps = paths::components(entry);
    if (comps.empty()) continue;
    std::string first = comps.front().kind == paths::ComponentKind::Normal
                            ? text::lossy_utf8(comps.front().text)
                            : std::string(comps.front().text);
    if (first.starts_with("._")) continue;
    TRY_VOID(require_root(sorted_entries, first));
    return first;
  }
  return fail_text("Home archive has no root");
}

}  // namespace tessary::restore
