// Stand-in for the local-snapshot tool.
//
// `tmutil localsnapshot` prints "Created local snapshot with date: YYYY-MM-DD-HHMMSS", a date that no
// snapshot store holds (platform/btrfs_snapshots.h). It takes no snapshot itself: mount_apfs takes one of
// each volume it is asked to show, so only the volumes that hold a source are snapshotted, never a target.
// First it removes from every store the snapshots that no mount shows any more (runs that ended without
// releasing theirs). Without root there is no store to reach, and the date is all it gives.
//
// `tmutil deletelocalsnapshots DATE` releases the snapshots of that date that no mount shows any more.
#include <fcntl.h>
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

int fail(const std::string& what, int err) {
  std::fprintf(stderr, "tmutil: %s: %s\n", what.c_str(), std::strerror(err));
  return 1;
}

int usage() {
  std::fputs("usage: tmutil localsnapshot | tmutil deletelocalsnapshots DATE\n", stderr);
  return 64;
}

// One btrfs file system: its device number and its store.
struct Store {
  unsigned major = 0;
  unsigned minor = 0;
  UniqueFd fd;
};

// The stores that the writable btrfs file systems hold. Without root there are none.
int open_stores(const std::vector<tessary::platform::MountEntry>& table, std::vector<Store>& out) {
  std::map<std::pair<unsigned, unsigned>, std::string> devices;
  for (const auto& m : table)
    if (m.fs_type == "btrfs" && !m.read_only()) devices.try_emplace({m.major, m.minor}, m.source);
  for (const auto& [dev, source] : devices) {
    auto store = btrfs::open_store(source, false);
    if (!store) {
      const int err = store.error().err ? store.error().err : EIO;
      if ((err == EPERM && ::geteuid() != 0) || err == ENOENT) continue;
      return fail(source, err);
    }
    out.push_back({dev.first, dev.second, std::move(*store)});
  }
  return 0;
}

bool valid_date(const std::string& date) {
  std::tm tm{};
  const char* end = ::strptime(date.c_str(), kDateFormat, &tm);
  return date.size() == 17 && end != nullptr && *end == '\0';
}

int local_snapshot() {
  auto table = tessary::platform::mount_table();
  if (!table) return fail("/proc/self/mountinfo", table.error().err ? table.error().err : EIO);
  std::vector<Store> stores;
  if (int rc = open_stores(*table, stores)) return rc;
  for (const auto& s : stores) btrfs::release(s.fd.get(), s.major, s.minor, *table);

  // One date for all file systems, never one that a store already holds (two runs in one second).
  std::string date = tessary::timefmt::local(std::chrono::system_clock::now(), kDateFormat);
  for (int tries = 0;; ++tries) {
    bool taken = false;
    for (const auto& s : stores)
      if (::faccessat(s.fd.get(), date.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) taken = true;
    if (!taken) break;
    if (tries == 3) return fail(date, EEXIST);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    date = tessary::timefmt::local(std::chrono::system_clock::now(), kDateFormat);
  }
  std::printf("Created local snapshot with date: %s\n", date.c_str());
  return 0;
}

int delete_snapshots(const std::string& date) {
  if (!valid_date(date)) return usage();
  auto table = tessary::platform::mount_table();
  if (!table) return fail("/proc/self/mountinfo", table.error().err ? table.error().err : EIO);
  std::vector<Store> stores;
  if (int rc = open_stores(*table, stores)) return rc;
  for (const auto& s : stores) btrfs::release(s.fd.get(), s.major, s.minor, *table, date);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "localsnapshot") == 0) return local_snapshot();
  if (argc == 3 && std::strcmp(argv[1], "deletelocalsnapshots") == 0) return delete_snapshots(argv[2]);
  return usage();
}
