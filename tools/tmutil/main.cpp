// Stand-in for the local-snapshot tool: `tmutil localsnapshot`. On every btrfs file system that a
// writable mount shows, it takes a read-only snapshot of each mounted subvolume into the store at the
// file system's top level (platform/btrfs_snapshots.h), all under one date, and removes the store's
// snapshots that are older than a day. Other file systems have no snapshots: there it only prints
// "Created local snapshot with date: YYYY-MM-DD-HHMMSS". A snapshot that cannot be made fails the run;
// a user who is not root makes none, so that mounting one later fails for that volume alone.
#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/timefmt.h"
#include "platform/btrfs_snapshots.h"
#include "platform/mounts.h"

namespace {

namespace btrfs = tessary::platform::btrfs;
using tessary::platform::UniqueFd;

constexpr const char* kDateFormat = "%Y-%m-%d-%H%M%S";
constexpr std::time_t kKeepSeconds = 24 * 60 * 60;

struct Subvolume {
  std::string mount_point;
  UniqueFd fd;
};

// One btrfs file system: its device, its top level and the subvolumes to snapshot, by id.
struct FileSystem {
  std::string device;
  UniqueFd top;
  UniqueFd store;
  std::map<std::uint64_t, Subvolume> subvolumes;
};

std::string date_of(std::time_t t) {
  return tessary::timefmt::local(std::chrono::system_clock::from_time_t(t), kDateFormat);
}

bool parse_date(const std::string& name, std::time_t& out) {
  std::tm tm{};
  const char* end = ::strptime(name.c_str(), kDateFormat, &tm);
  if (end == nullptr || *end != '\0' || name.size() != 17) return false;
  tm.tm_isdst = -1;
  out = std::mktime(&tm);
  return out != -1;
}

int fail(const std::string& what, int err) {
  std::fprintf(stderr, "tmutil: %s: %s\n", what.c_str(), std::strerror(err));
  return 1;
}

// Opens (creating it when missing) the store subvolume at the top level, accessible to root only.
int open_store(FileSystem& fs) {
  int fd = ::openat(fs.top.get(), btrfs::kSnapshotStore.data(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    btrfs_ioctl_vol_args args{};
    std::snprintf(args.name, sizeof args.name, "%s", btrfs::kSnapshotStore.data());
    if (::ioctl(fs.top.get(), BTRFS_IOC_SUBVOL_CREATE, &args) != 0 && errno != EEXIST) return errno;
    fd = ::openat(fs.top.get(), btrfs::kSnapshotStore.data(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return errno;
  fs.store.reset(fd);
  ::fchmod(fd, 0700);
  return 0;
}

// Removes the snapshots of dates more than a day before now; what cannot be removed stays for later.
void prune(const FileSystem& fs, const std::string& keep, std::time_t now) {
  int dup = ::dup(fs.store.get());
  if (dup < 0) return;
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return;
  }
  std::vector<std::string> old;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    std::time_t when = 0;
    if (name != keep && parse_date(name, when) && when < now - kKeepSeconds) old.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : old) {
    UniqueFd date(::openat(fs.store.get(), name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!date) continue;
    int d2 = ::dup(date.get());
    DIR* snaps = d2 < 0 ? nullptr : ::fdopendir(d2);
    if (snaps == nullptr) {
      if (d2 >= 0) ::close(d2);
      continue;
    }
    std::vector<std::string> children;
    while (dirent* e = ::readdir(snaps))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        children.push_back(e->d_name);
    ::closedir(snaps);
    for (const auto& child : children) {
      btrfs_ioctl_vol_args args{};
      std::snprintf(args.name, sizeof args.name, "%s", child.c_str());
      ::ioctl(date.get(), BTRFS_IOC_SNAP_DESTROY, &args);
    }
    ::unlinkat(fs.store.get(), name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "localsnapshot") != 0) {
    std::fputs("usage: tmutil localsnapshot\n", stderr);
    return 64;
  }

  auto table = tessary::platform::mount_table();
  if (!table) return fail("/proc/self/mountinfo", table.error().err ? table.error().err : EIO);

  // Writable btrfs mounts, grouped by file system (device number) and subvolume.
  std::map<std::pair<unsigned, unsigned>, FileSystem> systems;
  for (const auto& m : *table) {
    if (m.fs_type != "btrfs" || m.read_only()) continue;
    UniqueFd fd(::open(m.mount_point.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(m.mount_point, errno);
    auto spot = btrfs::locate(fd.get());
    if (!spot) return fail(m.mount_point, spot.error().err ? spot.error().err : EIO);
    auto& fs = systems[{m.major, m.minor}];
    fs.device = m.source;
    fs.subvolumes.try_emplace(spot->subvolume, Subvolume{m.mount_point, std::move(fd)});
  }

  for (auto it = systems.begin(); it != systems.end();) {
    auto& fs = it->second;
    auto top = btrfs::mount_detached(fs.device, "/", false);
    if (!top && top.error().err == EPERM && ::geteuid() != 0) {  // no snapshots without root
      it = systems.erase(it);
      continue;
    }
    if (!top) return fail(fs.device, top.error().err ? top.error().err : EIO);
    // The mount's own descriptor only names it; file operations need the folder opened through it.
    fs.top.reset(::openat(top->get(), ".", O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (!fs.top) return fail(fs.device, errno);
    if (int err = open_store(fs)) return fail(fs.device, err);
    ++it;
  }

  // One date for all file systems, never one that a store already holds (two runs in one second).
  std::time_t now = std::time(nullptr);
  std::string date = date_of(now);
  for (int tries = 0;; ++tries) {
    bool taken = false;
    for (auto& [dev, fs] : systems)
      if (::faccessat(fs.store.get(), date.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) taken = true;
    if (!taken) break;
    if (tries == 3) return fail(date, EEXIST);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    now = std::time(nullptr);
    date = date_of(now);
  }

  for (auto& [dev, fs] : systems) {
    if (::mkdirat(fs.store.get(), date.c_str(), 0700) != 0) return fail(fs.device, errno);
    UniqueFd dated(::openat(fs.store.get(), date.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dated) return fail(fs.device, errno);
    for (auto& [id, sub] : fs.subvolumes) {
      btrfs_ioctl_vol_args_v2 args{};
      args.fd = sub.fd.get();
      args.flags = BTRFS_SUBVOL_RDONLY;
      std::snprintf(args.name, sizeof args.name, "%llu", static_cast<unsigned long long>(id));
      if (::ioctl(dated.get(), BTRFS_IOC_SNAP_CREATE_V2, &args) != 0) return fail(sub.mount_point, errno);
    }
    prune(fs, date, now);
  }

  std::printf("Created local snapshot with date: %s\n", date.c_str());
  return 0;
}
