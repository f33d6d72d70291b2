/*
 * Answers which mount holds a path, what kind of file system that is and how much space it has.
 * Mountinfo text is cut into lines, then into blank-separated fields, and only then are escapes
 * decoded. A path lookup joins two sources: the mount id from statx and the table entry carrying
 * that id. Two process-wide slots can stand in for the table text and the space query, and the
 * scoped classes fill and restore them.
 */
#include "platform/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/file_read.h"
#include "platform/override_slot.h"

namespace tessary::platform {

namespace {

OverrideSlot<std::string> g_mountinfo;
OverrideSlot<ScopedSpaceInfo::Query> g_space;

// Decodes the octal escapes (\040 for a blank, \011, \012, \134) the kernel writes in mountinfo fields.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash without three octal digits after it is copied as it stands. Decoded output is
    // not scanned again, so \134040 becomes the four characters \040 and not a blank.
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      // For \040 this is 0 << 6 | 4 << 3 | 0 = 32, a blank.
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

template <typename T>
bool parse_number(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole field must be digits: "12a" stops early and is refused, and an empty field fails in
  // from_chars.
  return ec == std::errc() && p == s.data() + s.size();
}

std::optional<MountEntry> parse_line(std::string_view line) {
  std::vector<std::string_view> f;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    if (end > pos) f.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  // id parent major:minor root mount-point options [optional fields...] - type source super-options
  size_t dash = 6;
  while (dash < f.size() && f[dash] != "-") ++dash;
  // The number of optional fields varies, so type and source are found relative to the lone "-".
  // In "36 35 98:0 / /mnt rw master:1 - ext4 /dev/sda1 rw" dash is 7, the type is field 8 and the
  // source field 9. Without a separator dash runs to the end and the line is refused here.
  if (f.size() < 6 || dash + 2 >= f.size()) return std::nullopt;
  MountEntry e;
  auto colon = f[2].find(':');
  if (colon == std::string_view::npos || !parse_number(f[0], e.id) || !parse_number(f[1], e.parent_id) ||
      !parse_number(f[2].substr(0, colon), e.major) || !parse_number(f[2].substr(colon + 1), e.minor))
    return std::nullopt;
  // Decoding has to follow the split, or a decoded blank in a path would cut it into two fields.
  e.root = unescape(f[3]);
  e.mount_point = unescape(f[4]);
  e.mount_options = unescape(f[5]);
  e.fs_type = unescape(f[dash + 1]);
  e.source = unescape(f[dash + 2]);
  if (dash + 3 < f.size()) e.super_options = unescape(f[dash + 3]);
  return e;
}

// Compares whole comma-separated items, so "errors=remount-ro" does not count as "ro".
bool has_option(std::string_view options, std::string_view want) {
  size_t pos = 0;
  while (pos <= options.size()) {
    size_t end = options.find(',', pos);
    if (end == std::string_view::npos) end = options.size();
    if (options.substr(pos, end - pos) == want) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

bool MountEntry::read_only() const {
  return has_option(mount_options, "ro") || has_option(super_options, "ro");
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (auto e = parse_line(text.substr(pos, end - pos))) out.push_back(std::move(*e));
    pos = end + 1;
  }
  return out;
}

IoResult<std::vector<MountEntry>> mount_table() {
  if (auto fake = g_mountinfo.get()) return parse_mountinfo(*fake);
  auto text = files::read_all("/proc/self/mountinfo");
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_mountinfo(*text);
}

IoResult<std::uint64_t> mount_id_of(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_MNT_ID, &sx) != 0)
    return std::unexpected(IoError::last());
  // The kernel sets the mask bit only if it filled in the field; without this test the zero from
  // the initialiser would pass for a mount id.
  if (!(sx.stx_mask & STATX_MNT_ID)) return std::unexpected(IoError::from_errno(ENOTSUP));
  return sx.stx_mnt_id;
}

IoResult<MountEntry> mount_of(const std::string& path) {
  // The id comes from statx even while the table is overridden, so a replacement text must carry
  // the path's real mount id to match. Id and table are read one after the other, so a mount that
  // goes away in between ends as "not found".
  std::uint64_t id = TRY(mount_id_of(path));
  auto table = TRY(mount_table());
  for (auto& e : table)
    if (e.id == id) return std::move(e);
  return std::unexpected(IoError::custom(IoErrorKind::NotFound, "mount not found in the mount table"));
}

bool is_network_fs(std::string_view t) {
  // Must come first: "fusectl" and "fuse.portal" contain "fuse" and would otherwise match the
  // substring test below.
  if (is_pseudo_fs(t)) return false;
  static constexpr std::string_view kNetwork[] = {"nfs",   "nfs4",   "cifs", "smb3", "smbfs",     "webdav",
                                                  "davfs", "afs",    "ceph", "9p",   "glusterfs", "ncpfs",
                                                  "sshfs", "lustre", "gfs2", "ocfs2"};
  for (auto n : kNetwork)
    if (t == n) return true;
  // A substring test, so that "fuse.sshfs" and also "fuseblk" are covered without listing each
  // FUSE type.
  return t.find("fuse") != std::string_view::npos || t.find("rclone") != std::string_view::npos;
}

bool is_pseudo_fs(std::string_view t) {
  static constexpr std::string_view kPseudo[] = {
      "proc",      "sysfs",      "devtmpfs",    "devpts",   "tmpfs",  "ramfs", "cgroup",
      "cgroup2",   "securityfs", "debugfs",     "tracefs",  "pstore", "bpf",   "mqueue",
      "hugetlbfs", "configfs",   "binfmt_misc", "efivarfs", "autofs", "nsfs",  "rpc_pipefs",
      "selinuxfs", "fusectl",    "overlay",     "squashfs", "nfsd"};
  // FUSE services of the desktop session: the document portal and gvfs's view of its own mounts.
  static constexpr std::string_view kDesktopFuse[] = {"fuse.portal", "fuse.gvfsd-fuse",
                                                      "fuse.gvfs-fuse-daemon"};
  for (auto n : kPseudo)
    if (t == n) return true;
  for (auto n : kDesktopFuse)
    if (t == n) return true;
  return false;
}

IoResult<SpaceInfo> space_info(const std::string& path) {
  // get() returned a copy and released the slot's lock, so the query may run long or change the
  // override itself without a deadlock.
  if (auto query = g_space.get()) return (*query)(path);
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) != 0) return std::unexpected(IoError::last());
  // f_bavail counts units of f_frsize, so free bytes are the product of the two: 1000 blocks of
  // 4096 are 4096000 bytes.
  return SpaceInfo{static_cast<std::uint64_t>(sv.f_bavail), static_cast<std::uint64_t>(sv.f_frsize)};
}

ScopedMountTable::ScopedMountTable(std::string mountinfo_text) {
  previous_ = g_mountinfo.exchange(std::move(mountinfo_text));
}

ScopedMountTable::~ScopedMountTable() {
  // Nested overrides must end in reverse order of creation, or an outer one's text would be put
  // back by a scope that outlives it.
  g_mountinfo.exchange(std::move(previous_));
}

ScopedSpaceInfo::ScopedSpaceInfo(Query query) {
  previous_ = g_space.exchange(std::move(query));
}

ScopedSpaceInfo::~ScopedSpaceInfo() {
  g_space.exchange(std::move(previous_));
}

}  // namespace tessary::platform
