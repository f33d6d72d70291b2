// Stand-in for mounting a local snapshot: `mount_apfs -o OPTIONS -s SNAPSHOT VOLUME DIR`.
// VOLUME must be a mount point. On btrfs the snapshot "com.apple.TimeMachine.{date}.local" that tmutil
// took of VOLUME's subvolume is mounted at DIR, showing the same folder that VOLUME shows. On ext4 and
// xfs, which have no snapshots, DIR gets a bind mount of the live VOLUME: same inodes and change times,
// but not point-in-time. The view is always read-only and never propagates to other mounts; nosuid,
// nodev and noexec as the options say. The mount is attached only when it is complete.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/btrfs_snapshots.h"
#include "platform/mounts.h"

namespace {

namespace btrfs = tessary::platform::btrfs;
using tessary::platform::UniqueFd;

int usage() {
  std::fputs("usage: mount_apfs -o options -s snapshot volume directory\n", stderr);
  return 64;
}

int fail(const std::string& what, int err) {
  if (err == EPERM)
    std::fprintf(stderr, "mount_apfs: %s: %s (mounting a read-only view needs root)\n", what.c_str(),
                 std::strerror(err));
  else
    std::fprintf(stderr, "mount_apfs: %s: %s\n", what.c_str(), std::strerror(err));
  return 1;
}

int error_number(const tessary::IoError& e) { return e.err ? e.err : EIO; }

// The date of "com.apple.TimeMachine.{YYYY-MM-DD-HHMMSS}.local"; empty for any other name.
std::string snapshot_date(std::string_view name) {
  constexpr std::string_view kHead = "com.apple.TimeMachine.", kTail = ".local";
  if (name.size() != kHead.size() + 17 + kTail.size() || !name.starts_with(kHead) || !name.ends_with(kTail))
    return {};
  std::string date(name.substr(kHead.size(), 17));
  for (size_t i = 0; i < date.size(); ++i) {
    bool dash = i == 4 || i == 7 || i == 10;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return {};
  }
  return date;
}

}  // namespace

int main(int argc, char** argv) {
  std::string options, snapshot;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    if (std::strcmp(argv[i], "-o") == 0)
      options = argv[i + 1];
    else if (std::strcmp(argv[i], "-s") == 0)
      snapshot = argv[i + 1];
    else
      return usage();
  }
  if (argc - i != 2 || snapshot.empty()) return usage();
  const std::string volume = argv[i], dir = argv[i + 1];

  unsigned attrs = MOUNT_ATTR_RDONLY;
  size_t pos = 0;
  while (pos <= options.size() && !options.empty()) {
    size_t end = options.find(',', pos);
    if (end == std::string::npos) end = options.size();
    std::string_view o = std::string_view(options).substr(pos, end - pos);
    if (o == "nosuid")
      attrs |= MOUNT_ATTR_NOSUID;
    else if (o == "nodev")
      attrs |= MOUNT_ATTR_NODEV;
    else if (o == "noexec")
      attrs |= MOUNT_ATTR_NOEXEC;
    else if (o != "ro" && o != "rdonly" && o != "nobrowse")
      return usage();
    pos = end + 1;
  }

  char canonical[PATH_MAX];
  if (::realpath(volume.c_str(), canonical) == nullptr) return fail(volume, errno);
  auto mount = tessary::platform::mount_of(canonical);
  if (!mount) return fail(volume, error_number(mount.error()));
  if (mount->mount_point != canonical) return fail(volume + " is not a volume", EINVAL);

  UniqueFd tree;
  if (mount->fs_type == "btrfs") {
    std::string date = snapshot_date(snapshot);
    if (date.empty()) return fail(snapshot, ENOENT);
    UniqueFd fd(::open(canonical, O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(volume, errno);
    auto spot = btrfs::locate(fd.get());
    if (!spot) return fail(volume, error_number(spot.error()));
    auto snap = btrfs::mount_detached(mount->source, btrfs::snapshot_path(date, spot->subvolume), true);
    if (!snap) return fail("snapshot " + snapshot + " of " + volume, error_number(snap.error()));
    if (spot->path.empty()) {
      tree = std::move(*snap);
    } else {
      tree.reset(::open_tree(snap->get(), spot->path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
      if (!tree) return fail("snapshot " + snapshot + " of " + volume, errno);
    }
  } else if (mount->fs_type == "ext4" || mount->fs_type == "xfs") {
    tree.reset(::open_tree(AT_FDCWD, canonical, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
    if (!tree) return fail(volume, errno);
  } else {
    return fail(volume + " (" + mount->fs_type + ")", ENOTSUP);
  }

  mount_attr attr{};
  attr.attr_set = attrs;
  attr.propagation = MS_PRIVATE;
  if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH, &attr, sizeof attr) != 0) return fail(dir, errno);
  if (::move_mount(tree.get(), "", AT_FDCWD, dir.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) return fail(dir, errno);
  return 0;
}
