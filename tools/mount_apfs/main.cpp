// Stand-in for mounting a local snapshot: `mount_apfs -o OPTIONS -s SNAPSHOT VOLUME DIR`.
// VOLUME must be a mount point. On btrfs, as root, it takes the snapshot "com.apple.TimeMachine.{date}.local"
// of VOLUME's subvolume into the store (platform/btrfs_snapshots.h) and mounts it at DIR, showing the same
// folder that VOLUME shows. On ext4 and xfs, which have no snapshots, DIR gets a bind mount of the live
// VOLUME: same inodes and change times, but not point-in-time. The view is always read-only and never
// propagates to other mounts; nosuid, nodev and noexec as the options say. The mount is attached only
// when it is complete.
//
// A user who is not root can neither snapshot nor mount in the system's namespace. Then a holder process,
// in a user and mount namespace of its own, mounts the live view there (btrfs too, with the mounts inside
// the volume, which the system locks to it) and lives until the folder is removed or the calling program
// ends; the tool prints the view's path as the caller reaches it, "/proc/{holder}/root{DIR}". Files seen
// through it keep their owners and permissions.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

int fail(const std::string& what, int err, const char* hint = nullptr) {
  if (err == EPERM && hint == nullptr) hint = "mounting a read-only view needs root";
  if (hint != nullptr)
    std::fprintf(stderr, "mount_apfs: %s: %s (%s)\n", what.c_str(), std::strerror(err), hint);
  else
    std::fprintf(stderr, "mount_apfs: %s: %s\n", what.c_str(), std::strerror(err));
  return 1;
}

int error_number(const tessary::IoError& e) {
  return e.err ? e.err : EIO;
}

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

bool write_text(const char* path, const std::string& text) {
  UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Makes a detached mount tree read-only, private and attaches it at dir; the errno of a failure.
int attach(int tree, unsigned attrs, const std::string& dir, bool recursive) {
  mount_attr attr{};
  attr.attr_set = attrs;
  attr.propagation = MS_PRIVATE;
  if (::mount_setattr(tree, "", AT_EMPTY_PATH | (recursive ? AT_RECURSIVE : 0), &attr, sizeof attr) != 0)
    return errno;
  if (::move_mount(tree, "", AT_FDCWD, dir.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) return errno;
  return 0;
}

// The unprivileged form: a holder in namespaces of its own mounts the view and waits.
int hold_view(const std::string& volume, unsigned attrs, const std::string& dir, const std::string& given) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t caller = ::getppid();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(dir, errno);
  pid_t holder = ::fork();
  if (holder < 0) return fail(dir, errno);
  if (holder == 0) {
    ::close(report[0]);
    int err = 0;
    UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    UniqueFd app(static_cast<int>(::syscall(SYS_pidfd_open, caller, 0)));
    if (!watch || !app || ::inotify_add_watch(watch.get(), dir.c_str(), IN_DELETE_SELF | IN_MOVE_SELF) < 0)
      err = errno;
    if (!err && (::setsid() < 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)) err = errno;
    if (!err && (!write_text("/proc/self/setgroups", "deny") ||
                 !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
                 !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")))
      err = errno ? errno : EPERM;
    if (!err && ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) err = errno;
    // Copied mounts are locked to their children here, so the volume comes with what is mounted in it.
    if (!err) {
      UniqueFd tree(
          ::open_tree(AT_FDCWD, volume.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
      err = tree ? attach(tree.get(), attrs, dir, true) : errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    if (err) ::_exit(1);
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::close(report[1]);
    (void)!::chdir("/");
    pollfd waits[2] = {{watch.get(), POLLIN, 0}, {app.get(), POLLIN, 0}};
    while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int err = EIO;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n != sizeof err) err = EIO;
  if (err) {
    ::waitpid(holder, nullptr, 0);
    return fail(dir, err);
  }
  std::printf("/proc/%d/root%s\n", static_cast<int>(holder), (given.starts_with('/') ? given : dir).c_str());
  return 0;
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
    auto store = btrfs::open_store(mount->source, true);
    if (!store && store.error().err == EPERM && ::geteuid() != 0) {
      // No snapshot for this user: the same live view as on ext4.
      char folder[PATH_MAX];
      if (::realpath(dir.c_str(), folder) == nullptr) return fail(dir, errno);
      return hold_view(canonical, attrs, folder, dir);
    }
    if (!store) return fail("snapshot " + snapshot + " of " + volume, error_number(store.error()));
    UniqueFd fd(::open(canonical, O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(volume, errno);
    auto spot = btrfs::locate(fd.get());
    if (!spot) return fail(volume, error_number(spot.error()));
    if (::mkdirat(store->get(), date.c_str(), 0700) != 0 && errno != EEXIST) return fail(date, errno);
    UniqueFd dated(::openat(store->get(), date.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dated) return fail(date, errno);
    auto subvolume = btrfs::open_subvolume(mount->source, spot->subvolume);
    if (!subvolume) return fail(volume, error_number(subvolume.error()));
    if (auto made = btrfs::snapshot_into(dated.get(), subvolume->get(), spot->subvolume); !made)
      return fail("snapshot " + snapshot + " of " + volume, error_number(made.error()));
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
    if (!tree && errno == EPERM) {
      char folder[PATH_MAX];
      if (::realpath(dir.c_str(), folder) == nullptr) return fail(dir, errno);
      return hold_view(canonical, attrs, folder, dir);
    }
    if (!tree) return fail(volume, errno);
  } else {
    return fail(volume + " (" + mount->fs_type + ")", ENOTSUP);
  }

  if (int err = attach(tree.get(), attrs, dir, false)) return fail(dir, err);
  return 0;
}
