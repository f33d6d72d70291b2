#include "platform/btrfs_snapshots.h"

#include <fmt/format.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>

namespace tessary::platform::btrfs {

IoResult<Spot> locate(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  btrfs_ioctl_ino_lookup_args args{};
  args.treeid = 0;  // the subvolume of fd
  args.objectid = st.st_ino;
  if (::ioctl(fd, BTRFS_IOC_INO_LOOKUP, &args) != 0) return std::unexpected(IoError::last());
  Spot spot;
  spot.subvolume = args.treeid;
  spot.path.assign(args.name, ::strnlen(args.name, sizeof args.name));
  while (!spot.path.empty() && spot.path.back() == '/') spot.path.pop_back();
  return spot;
}

IoResult<UniqueFd> mount_detached(const std::string& device, const std::string& subvolume, bool read_only) {
  UniqueFd fs(::fsopen("btrfs", FSOPEN_CLOEXEC));
  if (!fs) return std::unexpected(IoError::last());
  if (::fsconfig(fs.get(), FSCONFIG_SET_STRING, "source", device.c_str(), 0) != 0 ||
      ::fsconfig(fs.get(), FSCONFIG_SET_STRING, "subvol", subvolume.c_str(), 0) != 0 ||
      ::fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
    return std::unexpected(IoError::last());
  unsigned attrs = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC;
  if (read_only) attrs |= MOUNT_ATTR_RDONLY;
  UniqueFd mnt(::fsmount(fs.get(), FSMOUNT_CLOEXEC, attrs));
  if (!mnt) return std::unexpected(IoError::last());
  return mnt;
}

std::string snapshot_path(std::string_view date, std::uint64_t subvolume) {
  return fmt::format("/{}/{}/{}", kSnapshotStore, date, subvolume);
}

}  // namespace tessary::platform::btrfs
