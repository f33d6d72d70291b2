/*
 * Reaches btrfs subvolumes through mounts that are attached nowhere in the folder tree, and keeps
 * snapshots in a store at the top level. open_store yields the store folder, snapshot_into adds a
 * snapshot to an already open date folder in it, and release destroys those no longer mounted.
 * locate gives the subvolume id that open_subvolume and snapshot_into work with. The last two
 * functions recognise the store so that it can be left out of folder listings.
 */
#include "platform/btrfs_snapshots.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fs_query.h"
#include "common/path.h"

namespace tessary::platform::btrfs {

IoResult<Spot> locate(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  btrfs_ioctl_ino_lookup_args args{};
  args.treeid = 0;  // the subvolume of fd
  // With tree id 0 the kernel fills in the subvolume that fd belongs to, along with the path of
  // this inode inside it.
  args.objectid = st.st_ino;
  if (::ioctl(fd, BTRFS_IOC_INO_LOOKUP, &args) != 0) return std::unexpected(IoError::last());
  Spot spot;
  spot.subvolume = args.treeid;
  // The kernel ends the path with a slash, so "a/b/" becomes "a/b"; the subvolume root gives an
  // empty path.
  spot.path.assign(args.name, ::strnlen(args.name, sizeof args.name));
  while (!spot.path.empty() && spot.path.back() == '/') spot.path.pop_back();
  return spot;
}

namespace {

IoResult<UniqueFd> mount_with(const std::string& device, const char* key, const std::string& value,
                              bool read_only) {
  UniqueFd fs(::fsopen("btrfs", FSOPEN_CLOEXEC));
  if (!fs) return std::unexpected(IoError::last());
  // The order is fixed: source and subvolume must be set before the create command, and fsmount
  // works only on a created file system.
  if (::fsconfig(fs.get(), FSCONFIG_SET_STRING, "source", device.c_str(), 0) != 0 ||
      ::fsconfig(fs.get(), FSCONFIG_SET_STRING, key, value.c_str(), 0) != 0 ||
      ::fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
    return std::unexpected(IoError::last());
  unsigned attrs = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC;
  // Read-only is set on this mount alone, not on the file system, so other mounts of the same
  // device stay writable.
  if (read_only) attrs |= MOUNT_ATTR_RDONLY;
  UniqueFd mnt(::fsmount(fs.get(), FSMOUNT_CLOEXEC, attrs));
  if (!mnt) return std::unexpected(IoError::last());
  return mnt;
}

}  // namespace

IoResult<UniqueFd> mount_detached(const std::string& device, const std::string& subvolume, bool read_only) {
  return mount_with(device, "subvol", subvolume, read_only);
}

IoResult<UniqueFd> open_subvolume(const std::string& device, std::uint64_t subvolume) {
  auto mnt = TRY(mount_with(device, "subvolid", std::to_string(subvolume), false));
  // The mount's descriptor closes on return; the folder opened here keeps the file system in use.
  UniqueFd root(::openat(mnt.get(), ".", O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!root) return std::unexpected(IoError::last());
  return root;
}

std::string snapshot_path(std::string_view date, std::uint64_t subvolume) {
  return fmt::format("/{}/{}/{}", kSnapshotStore, date, subvolume);
}

IoResult<UniqueFd> open_store(const std::string& device, bool create) {
  auto top_mount = mount_detached(device, "/", false);
  if (!top_mount) return std::unexpected(top_mount.error());
  // The mount's own descriptor only names it; file operations need the folder opened through it.
  UniqueFd top(::openat(top_mount->get(), ".", O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!top) return std::unexpected(IoError::last());
  const std::string name(kSnapshotStore);
  UniqueFd store(::openat(top.get(), name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // errno must still be that of the openat above, so no other call may come between them.
  if (!store && errno == ENOENT && create) {
    btrfs_ioctl_vol_args args{};
    std::snprintf(args.name, sizeof args.name, "%s", name.c_str());
    // EEXIST means another process made the store in the meantime; the second openat then opens
    // that one.
    if (::ioctl(top.get(), BTRFS_IOC_SUBVOL_CREATE, &args) != 0 && errno != EEXIST)
      return std::unexpected(IoError::last());
    store.reset(::openat(top.get(), name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!store) return std::unexpected(IoError::last());
  // Set on every opening, not only on creation, so a store whose mode was changed returns to
  // owner-only access.
  if (::fchmod(store.get(), 0700) != 0) return std::unexpected(IoError::last());
  return store;
}

IoStatus snapshot_into(int dated, int source, std::uint64_t subvolume) {
  btrfs_ioctl_vol_args_v2 args{};
  args.fd = source;
  args.flags = BTRFS_SUBVOL_RDONLY;
  // The decimal id is the snapshot's name, matching the last part of snapshot_path: subvolume 257
  // becomes "257".
  std::snprintf(args.name, sizeof args.name, "%llu", static_cast<unsigned long long>(subvolume));
  if (::ioctl(dated, BTRFS_IOC_SNAP_CREATE_V2, &args) != 0 && errno != EEXIST)
    return std::unexpected(IoError::last());
  return {};
}

namespace {

std::vector<std::string> names_in(int dir) {
  std::vector<std::string> out;
  // A folder that cannot be listed counts as empty, so release finds nothing in it to destroy.
  if (auto names = files::entry_names(dir)) out = std::move(*names);
  return out;
}

}  // namespace

void release(int store, unsigned major, unsigned minor, const std::vector<MountEntry>& table,
             std::string_view date) {
  // Device number and type must match too, since the same path can exist on another file system.
  // Only table decides what is in use, so it must be read after the mounts it is to protect were
  // made.
  auto shown = [&](const std::string& path) {
    for (const auto& m : table)
      if (m.major == major && m.minor == minor && m.fs_type == "btrfs" && paths::starts_with(m.root, path))
        return true;
    return false;
  };
  std::vector<std::string> dates;
  if (date.empty())
    dates = names_in(store);
  else
    dates.emplace_back(date);
  for (const auto& d : dates) {
    UniqueFd dated(::openat(store, d.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dated) continue;
    for (const auto& id : names_in(dated.get())) {
      if (shown(fmt::format("/{}/{}/{}", kSnapshotStore, d, id))) continue;
      btrfs_ioctl_vol_args args{};
      // The result of the destroy call is ignored: a snapshot that cannot be removed stays, keeps
      // its date folder from going, and the loop moves on.
      std::snprintf(args.name, sizeof args.name, "%s", id.c_str());
      ::ioctl(dated.get(), BTRFS_IOC_SNAP_DESTROY, &args);
    }
    ::unlinkat(store, d.c_str(), AT_REMOVEDIR);  // stays while a snapshot in it is shown
  }
}

bool is_snapshot_store(int dir, std::string_view name) {
  if (name != kSnapshotStore) return false;
  struct statfs fs {};
  // The inode test below means something only on btrfs; elsewhere an ordinary folder may have the
  // same number.
  if (::fstatfs(dir, &fs) != 0 || fs.f_type != BTRFS_SUPER_MAGIC) return false;
  struct stat st {};
  if (::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return false;
  // A subvolume's root has inode 256, and the empty folder that replaces a nested subvolume inside
  // a snapshot has inode 2. Ordinary btrfs folders have higher numbers than these.
  return st.st_ino == BTRFS_FIRST_FREE_OBJECTID || st.st_ino == BTRFS_EMPTY_SUBVOL_DIR_OBJECTID;
}

void drop_snapshot_store(int dir, std::vector<std::string>& names) {
  std::erase_if(names, [&](const std::string& n) { return is_snapshot_store(dir, n); });
}

}  // namespace tessary::platform::btrfs
