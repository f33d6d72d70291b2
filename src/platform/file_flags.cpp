/*
 * Translates three BSD flag bits to and from Linux inode flags, with one table serving both
 * directions. Reads go through statx, whose attribute bits flags_of turns into BSD bits. Writes go
 * through the get and set ioctls as a read, change and write back, so inode flags outside the
 * table survive. write_flags only pins the entry with a descriptor and leaves the work to
 * write_flags_fd.
 */
#include "platform/file_flags.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/fd.h"

namespace tessary::platform {

namespace {

struct Mapping {
  std::uint32_t bsd;
  unsigned linux_flag;  // FS_*_FL
  std::uint64_t attr;   // STATX_ATTR_*
};

// A new flag needs a row here and its bit in kSupportedFlags; without the latter write_flags_fd
// refuses it.
constexpr Mapping kMap[] = {
    {kUfNodump, FS_NODUMP_FL, STATX_ATTR_NODUMP},
    {kUfImmutable, FS_IMMUTABLE_FL, STATX_ATTR_IMMUTABLE},
    {kUfAppend, FS_APPEND_FL, STATX_ATTR_APPEND},
};

// An attribute counts only when the mask says the file system reports it, so an unreported one
// reads as clear. Nodump and append together give 0x1 | 0x4 = 0x5.
std::uint32_t flags_of(const struct statx& sx) {
  if (S_ISLNK(sx.stx_mode)) return 0u;
  std::uint32_t flags = 0;
  for (const auto& m : kMap)
    if ((sx.stx_attributes_mask & m.attr) && (sx.stx_attributes & m.attr)) flags |= m.bsd;
  return flags;
}

IoResult<std::uint32_t> statx_flags(int dirfd, const std::string& name) {
  struct statx sx {};
  int at = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
  // Asking for the type alone is enough: flags_of needs it to spot links, and statx fills the
  // attributes whatever fields are requested.
  if (::statx(dirfd, name.c_str(), at, STATX_TYPE, &sx) != 0) return std::unexpected(IoError::last());
  return flags_of(sx);
}

// These errors mean "no flags here" rather than a failed call: clearing flags then counts as done,
// and setting one becomes EOPNOTSUPP.
bool no_flag_support(int err) {
  return err == ENOTTY || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS;
}

}  // namespace

IoResult<std::uint32_t> read_flags(const std::string& path) {
  return statx_flags(AT_FDCWD, path);
}

IoResult<std::uint32_t> read_flags_at(int dirfd, const std::string& name) {
  return statx_flags(dirfd, name);
}

IoResult<StatusAndFlags> status_and_flags_at(int dirfd, const char* name) {
  StatusAndFlags out;
  struct statx sx {};
  const int at = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
  if (::statx(dirfd, name, at, STATX_BASIC_STATS, &sx) != 0) return std::unexpected(IoError::last());
  // Access time and block count are not in this set, so their absence alone does not cost a second
  // call.
  constexpr unsigned kNeeded = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_MTIME |
                               STATX_CTIME | STATX_INO | STATX_SIZE;
  if ((sx.stx_mask & kNeeded) != kNeeded) {
    // A file system that leaves fields out of statx: the classic status has them all.
    if (::fstatat(dirfd, name, &out.st, AT_SYMLINK_NOFOLLOW | (*name ? 0 : AT_EMPTY_PATH)) != 0)
      return std::unexpected(IoError::last());
  } else {
    struct stat& st = out.st;
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_blksize = sx.stx_blksize;
    st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  }
  // Taken from statx even after the fallback, since struct stat has no place for these attributes.
  out.flags = flags_of(sx);
  return out;
}

IoStatus write_flags_fd(int fd, std::uint32_t flags) {
  // Refused before anything is opened or changed: 0x9 fails because 0x8 lies outside the supported
  // 0x7.
  if (flags & ~kSupportedFlags) return std::unexpected(IoError::from_errno(EOPNOTSUPP));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // Links, devices, FIFOs and sockets hold no flags here; only "none" can be set.
    if (flags == 0) return {};
    return std::unexpected(IoError::from_errno(EOPNOTSUPP));
  }
  // The flag ioctls need a real open file; an O_PATH descriptor is reopened through /proc.
  UniqueFd reopened;
  int use = fd;
  int mode = ::fcntl(fd, F_GETFL);
  if (mode < 0) return std::unexpected(IoError::last());
  if (mode & O_PATH) {
    // The type check above has to come first, so that no device or FIFO is opened here. O_NOFOLLOW
    // must stay out: the /proc entry is itself a link that has to be followed.
    reopened.reset(::open(proc_fd_path(fd).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!reopened) return std::unexpected(IoError::last());
    use = reopened.get();
  }
  unsigned current = 0;
  if (::ioctl(use, FS_IOC_GETFLAGS, &current) != 0) {
    int err = errno;
    if (no_flag_support(err)) {
      if (flags == 0) return {};
      return std::unexpected(IoError::from_errno(EOPNOTSUPP));
    }
    return std::unexpected(IoError::from_errno(err));
  }
  // Each mapped bit is cleared and then set on request, so the result is exact for those bits.
  // With nodump and append on, asking for 0x2 drops both and adds immutable.
  unsigned wanted = current;
  for (const auto& m : kMap) {
    wanted &= ~m.linux_flag;
    if (flags & m.bsd) wanted |= m.linux_flag;
  }
  // Nothing to change means no set call, so a repeat needs no privilege and does not move the
  // change time.
  if (wanted == current) return {};
  auto set = [use](unsigned value) -> IoStatus {
    if (::ioctl(use, FS_IOC_SETFLAGS, &value) == 0) return {};
    int err = errno;
    return std::unexpected(IoError::from_errno(no_flag_support(err) ? EOPNOTSUPP : err));
  };
  // An immutable inode accepts no other change until the immutable bit is off: clear it first, and put it
  // back when the second step fails.
  if ((current & FS_IMMUTABLE_FL) && ((current ^ wanted) & ~FS_IMMUTABLE_FL)) {
    // Reached only when a bit besides immutable differs. Going from immutable to immutable plus
    // nodump takes two calls; dropping just immutable takes the single call below.
    TRY_VOID(set(current & ~FS_IMMUTABLE_FL));
    if (auto r = set(wanted); !r) {
      (void)set(current);
      return r;
    }
    return {};
  }
  return set(wanted);
}

IoStatus write_flags(const std::string& path, std::uint32_t flags) {
  // With O_PATH, O_NOFOLLOW opens a final link itself instead of failing, so write_flags_fd sees
  // its type and accepts only 0.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last());
  return write_flags_fd(fd.get(), flags);
}

// Access time is left out so that merely reading the file does not count as a change.
bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
         a.st_mode == b.st_mode;
}

}  // namespace tessary::platform
