/*
 * Owns a private folder and clears the way for deleting it when restored modes or flags would
 * refuse that. The destructor and an explicit remove() share one path: give up ownership, unlock
 * the tree from the top down, lend the parent write permission, delete, and put the parent's mode
 * back. keep() instead hands the path to the caller and leaves the folder on disk.
 */
#include "restore/staging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "common/c_path.h"
#include "common/path.h"
#include "common/text.h"
#include "platform/fd.h"
#include "platform/file_flags.h"
#include "restore/restore_internal.h"

namespace tessary::restore {

namespace {

constexpr std::uint32_t kLockFlags = platform::kUfImmutable | platform::kUfAppend;

void unlock_at(int dir, const std::string& name) {
  struct statx sx;
  if (::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MODE | STATX_TYPE, &sx) != 0) return;
  // Flags go before the mode, because the kernel refuses a chmod on an immutable or append-only
  // inode. The write clears just these two bits and keeps the others.
  if (sx.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) {
    if (auto flags = platform::read_flags_at(dir, name); flags && (*flags & kLockFlags))
      (void)platform::write_flags(platform::proc_fd_path(dir) + "/" + name, *flags & ~kLockFlags);
  }
  if (!S_ISDIR(sx.stx_mode)) return;
  // Must come before the open below, which needs read permission, and before the children are
  // reached, which needs search. A folder with 0555 becomes 0555 | 0700 = 0755.
  if ((sx.stx_mode & S_IRWXU) != S_IRWXU)
    (void)::fchmodat(dir, name.c_str(), (sx.stx_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  platform::UniqueFd guard(fd);
  auto names = list_dir(fd);
  if (!names) return;
  for (const auto& n : *names) unlock_at(fd, n);
}

}  // namespace

Result<Staging> Staging::create(std::string_view parent, std::string_view prefix) {
  return Staging(TRY(PrivateDir::create(parent, prefix)));
}

Result<Staging> Staging::temp() {
  return Staging(TRY(PrivateDir::temp()));
}

Staging::~Staging() {
  (void)remove();
}

Status Staging::remove() {
  if (!dir_ || dir_->path().empty()) return {};
  // Ownership ends here, before the deletion can fail, so a second call returns at once and the
  // destructor does not try again.
  const std::string path = std::move(*dir_).keep();
  dir_.reset();
  make_removable(path);
  // The parent by a handle that needs no permission on it; its mode changes through that handle.
  platform::UniqueFd parent;
  std::optional<mode_t> put_back;
  if (auto p = paths::parent(path); p && !p->empty() && check_c_path(*p)) {
    parent = platform::UniqueFd(::open(p->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    constexpr mode_t kNeeded = S_IWUSR | S_IXUSR;
    // A parent with 0555 lacks owner write, so it becomes 0755 and put_back holds 0555. The chmod
    // goes by the proc path because fchmod does not accept an O_PATH descriptor.
    if (parent.get() >= 0 && ::fstat(parent.get(), &st) == 0 && (st.st_mode & kNeeded) != kNeeded &&
        ::chmod(platform::proc_fd_path(parent.get()).c_str(), (st.st_mode & 07777) | kNeeded) == 0)
      put_back = st.st_mode & 07777;
  }
  auto removed = work_progress::cleanup(path);
  // Comes before the result is checked, so the parent gets its mode back after a failed cleanup
  // too.
  if (put_back) (void)::chmod(platform::proc_fd_path(parent.get()).c_str(), *put_back);
  if (!removed)
    return fail_text(
        fmt::format("Cannot remove staging directory {}: {}", text::lossy_utf8(path), removed.error().text));
  return {};
}

std::string Staging::keep() && {
  return std::move(*dir_).keep();
}

void make_removable(const std::string& path) {
  if (!check_c_path(path)) return;
  auto name = paths::file_name(path);
  if (!name) return;
  auto parent = paths::parent(path);
  const std::string p = parent && !parent->empty() ? *parent : ".";
  int dir = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  platform::UniqueFd guard(dir);
  unlock_at(dir, *name);
}

}  // namespace tessary::restore
