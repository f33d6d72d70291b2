/*
 * Describes the mount that holds a path and detects when a backup target is no longer the same
 * mount. The mount entry found for the path is completed with what stat and statfs report at its
 * mount point. A Guard keeps such a description, and its check looks the path up afresh and
 * compares the two.
 */
#include "services/target_mount.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>

#include "common/c_path.h"
#include "common/path.h"
#include "common/text.h"

namespace tessary::target_mount {

namespace {

using text::shown;

}  // namespace

Result<Mount> mount_from_stat(const platform::MountEntry& entry) {
  Mount m;
  m.mount_point = entry.mount_point;
  m.fs_type = text::lossy_utf8(entry.fs_type);
  m.source = text::lossy_utf8(entry.source);
  if (auto ok = check_c_path(m.mount_point); !ok)
    return fail_text(shown(m.mount_point) + ": " + ok.error().text);
  struct stat st {};
  if (::stat(m.mount_point.c_str(), &st) != 0)
    return fail_text(shown(m.mount_point) + ": " + IoError::last().text);
  m.dev = st.st_dev;
  struct statfs sf {};
  if (::statfs(m.mount_point.c_str(), &sf) != 0)
    return fail_text(shown(m.mount_point) + ": " + IoError::last().text);
  static_assert(sizeof sf.f_fsid == sizeof m.fsid);
  // f_fsid is an opaque struct, so its bytes are copied whole; check only needs them for equality.
  std::memcpy(&m.fsid, &sf.f_fsid, sizeof m.fsid);
  m.network = platform::is_network_fs(entry.fs_type);
  m.read_only = entry.read_only();
  m.dont_browse = platform::is_pseudo_fs(entry.fs_type);
  return m;
}

Result<Mount> at(const std::string& path) {
  if (auto ok = check_c_path(path); !ok) return fail_text(ok.error().text);
  auto entry = platform::mount_of(path);
  if (!entry) return fail_text(shown(path) + ": " + entry.error().text);
  return mount_from_stat(*entry);
}

bool selectable_target(const Mount& m) {
  if (paths::components(m.mount_point) == paths::components("/")) return false;
  if (paths::starts_with(m.mount_point, "/System/Volumes")) return false;
  if (m.fs_type == "autofs") return false;
  if (m.read_only) return false;
  // Decided before dont_browse, so a network mount stays selectable even when its type also counts
  // as pseudo.
  if (m.network) return true;
  return !m.dont_browse;
}

Result<Guard> Guard::create(std::string target) {
  Mount m = TRY(at(target));
  return Guard(std::move(target), std::move(m));
}

Guard Guard::from_mount(std::string target, Mount mount) {
  return Guard(std::move(target), std::move(mount));
}

Status Guard::check() const {
  auto now = at(target_);
  // After an unmount the same path can resolve to the file system underneath, so a successful
  // lookup is not enough: the identity must match too. A failed lookup gives the same error.
  if (now && now->mount_point == mount_.mount_point && now->source == mount_.source &&
      now->fs_type == mount_.fs_type && now->dev == mount_.dev && now->fsid == mount_.fsid)
    return {};
  return fail_text(fmt::format("Backup-Ziel wurde getrennt oder ersetzt: {}", shown(target_)));
}

std::string Guard::description() const {
  return fmt::format("{} ({}, {})", shown(mount_.mount_point), mount_.fs_type, mount_.source);
}

// Consumes fd: it is closed even when fsync fails. The first error wins, so a close error is
// returned only after a successful fsync.
IoStatus sync_and_close(int fd) {
  IoStatus r;
  if (::fsync(fd) != 0) r = std::unexpected(IoError::last());
  if (::close(fd) != 0 && r) r = std::unexpected(IoError::last());
  return r;
}

}  // namespace tessary::target_mount
