#include "restore/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/c_path.h"
#include "common/path.h"
#include "platform/fd.h"
#include "platform/file_flags.h"
#include "restore/restore_internal.h"

namespace tessary::restore {

namespace {

constexpr std::uint32_t kLockFlags = platform::kUfImmutable | platform::kUfAppend;

void unlock_at(int dir, const std::string& name) {
  struct statx sx;
  if (::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MODE | STATX_TYPE, &sx) != 0) return;
  if (sx.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) {
    if (auto flags = platform::read_flags_at(dir, name); flags && (*flags & kLockFlags))
      (void)platform::write_flags(platform::proc_fd_path(dir) + "/" + name, *flags & ~kLockFlags);
  }
  if (!S_ISDIR(sx.stx_mode)) return;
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
  if (dir_ && !dir_->path().empty()) make_removable(dir_->path());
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
