/*
 * Finds the mounted volumes that can be offered as backup targets, and the one that already holds
 * the program's folder. The volume list starts from a mount table that read the same twice, turns
 * its entries into Mount values and filters them by kind, place and Time Machine markers.
 * detect_backup_volume looks first at the volume the executable lies on and falls back to that
 * sorted list. Nothing is cached, so each call sees the mounts as they are at that moment.
 */
#include "backup/volumes.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

#include "common/c_path.h"
#include "common/fs_query.h"
#include "common/path.h"
#include "common/text.h"
#include "platform/mounts.h"
#include "store/layout.h"

namespace tessary {

namespace {

using files::is_directory;

// Opens the folder for real, so the answer reflects a refusal by the file system itself and not
// just the permission bits.
bool can_list(const std::string& path) {
  if (!check_c_path(path)) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

constexpr char kVolumesRoot[] = "/Volumes";

// "/Volumes" when a mount lies below it (an empty folder left there counts for nothing), else the folders
// under which Linux desktops mount removable disks: /media/<user>/<label>, /run/media/<user>/<label>, and
// /media and /mnt by hand. The user's own folder comes first, so that a volume is the folder below it.
std::vector<std::string> volume_roots_for(const std::vector<platform::MountEntry>& table) {
  // The mount point must have more components than the root: /Volumes/Disk counts, a mount at
  // /Volumes itself does not.
  for (const auto& entry : table)
    if (paths::starts_with(entry.mount_point, kVolumesRoot) &&
        paths::components(entry.mount_point).size() > paths::components(kVolumesRoot).size())
      return {kVolumesRoot};
  std::vector<std::string> roots;
  // getpwuid returns storage that a later call may overwrite, so the name is copied at once.
  // Without an account entry the two per-user folders are left out.
  const passwd* pw = ::getpwuid(::geteuid());
  const std::string user = pw && pw->pw_name ? pw->pw_name : "";
  if (!user.empty()) roots.push_back(paths::join("/media", user));
  roots.emplace_back("/media");
  if (!user.empty()) roots.push_back(paths::join("/run/media", user));
  roots.emplace_back("/mnt");
  return roots;
}

// The first match wins, not the longest, so the answer depends on the order of roots: with
// /media/ann ahead of /media, the path /media/ann/Disk gives /media/ann.
std::optional<std::string> root_among(const std::vector<std::string>& roots, std::string_view path) {
  for (const auto& root : roots)
    if (paths::starts_with(path, root)) return root;
  return std::nullopt;
}

// The order of the entries matters too, and the four-iterator form of equal makes tables of
// different length unequal.
bool same_table(const std::vector<platform::MountEntry>& a, const std::vector<platform::MountEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.id == y.id && x.mount_point == y.mount_point && x.source == y.source;
  });
}

// A table read twice alike, so that no mount or unmount happened while it was read; at most three reads.
Result<std::vector<platform::MountEntry>> stable_mount_table() {
  std::optional<std::vector<platform::MountEntry>> previous;
  // The first read has nothing to be compared with, so success takes at least two. If the second
  // differs from the first, the third is compared with the second.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto table = platform::mount_table();
    if (!table) return fail_text(table.error().text);
    // Keeps the table's size in bytes, with 16 entries to spare, within the range of an int.
    if (table->size() + 16 > static_cast<std::size_t>(INT_MAX) / sizeof(platform::MountEntry))
      return fail_text("Zu viele eingehängte Volumes");
    if (previous && same_table(*previous, *table)) return std::move(*table);
    previous = std::move(*table);
  }
  return fail_text("Volume-Liste hat sich wiederholt geändert");
}

bool is_time_machine_volume(const std::string& mount_point) {
  for (const char* marker : {".timemachine", "Backups.backupdb", ".com.apple.timemachine.supported"})
    if (files::can_stat(paths::join(mount_point, marker))) return true;
  return false;
}

// The first test is a prefix, the other four need the whole name: "Recovery" matches, "Recovery
// HD" does not.
bool internal_name(std::string_view name) {
  return name.starts_with("com.apple") || name == "VM" || name == "Update" || name == "Preboot" ||
         name == "Recovery";
}

// Counts names without looking at what they are. An unreadable folder gives 0, just like an empty
// one.
std::uint64_t backup_count(const std::string& folder) {
  auto names = files::folder_names(paths::join(folder, "data"));
  return names ? names->size() : 0;
}

// A failed read counts as no timestamp, so the volume is still reported.
std::optional<std::string> latest_timestamp(const std::string& folder) {
  auto latest = read_latest_name(folder);
  if (!latest) return std::nullopt;
  return std::move(*latest);
}

DetectedBackupVolume detected(std::string path, std::string name, const std::string& folder) {
  return {std::move(path), std::move(name), backup_count(folder), latest_timestamp(folder)};
}

std::optional<std::string> executable_path() {
  // readlink adds no terminator and cuts a long path without an error, so a result that fills the
  // buffer is dropped as possibly cut.
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// The volume the executable was started from, when that volume holds the program's folder.
std::optional<DetectedBackupVolume> executable_volume(const std::string& executable) {
  // For /media/ann/Disk/tessary/app the root is /media/ann and the rest Disk/tessary/app, so the
  // volume is /media/ann/Disk and the folder /media/ann/Disk/tessary.
  const std::string exe = text::lossy_utf8(executable);
  auto root = target_mount::volume_root_of(exe);
  if (!root) return std::nullopt;
  auto rest = paths::strip_prefix(exe, *root);
  if (!rest) return std::nullopt;
  auto parts = paths::components(*rest);
  if (parts.empty() || parts.front().kind != paths::ComponentKind::Normal) return std::nullopt;
  const std::string name(parts.front().text);
  const std::string volume = paths::join(*root, name);
  const std::string folder = paths::join(volume, "tessary");
  // The folder alone is enough here; a backup count of 0 is accepted, unlike in the search through
  // the volume list.
  if (!is_directory(folder)) return std::nullopt;
  return detected(volume, name, folder);
}

}  // namespace

namespace target_mount {

Result<std::vector<Mount>> mounted() {
  auto table = TRY(stable_mount_table());
  std::vector<Mount> out;
  for (const auto& entry : table)
    if (auto m = mount_from_stat(entry)) out.push_back(std::move(*m));
  return out;
}

// A failed read is treated as an empty table, which gives the Linux folders, so callers get a list
// either way.
std::vector<std::string> volume_roots() {
  auto table = platform::mount_table();
  return volume_roots_for(table ? *table : std::vector<platform::MountEntry>{});
}

std::optional<std::string> volume_root_of(std::string_view path) {
  return root_among(volume_roots(), path);
}

}  // namespace target_mount

Json to_json(const Volume& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["path"] = v.path;
  j["available"] = v.available;
  j["writable"] = v.writable;
  j["is_internal"] = v.is_internal;
  j["is_network"] = v.is_network;
  j["mount_source"] = v.mount_source;
  j["free_space_gb"] = v.free_space_gb;
  return j;
}

Json to_json(const DetectedBackupVolume& v) {
  Json j = Json::object();
  j["volume_path"] = v.volume_path;
  j["volume_name"] = v.volume_name;
  j["backup_count"] = v.backup_count;
  j["latest_timestamp"] = v.latest_timestamp ? Json(*v.latest_timestamp) : Json(nullptr);
  return j;
}

Result<std::vector<Volume>> get_external_volumes() {
  const auto table = TRY(stable_mount_table());
  // Derived from the table the loop walks; volume_roots would read it again and might see other
  // mounts.
  const auto roots = volume_roots_for(table);
  std::vector<Volume> out;
  for (const auto& entry : table) {
    auto mount = target_mount::mount_from_stat(entry);
    if (!mount) continue;
    const target_mount::Mount& m = *mount;
    if (!target_mount::selectable_target(m)) continue;
    // A network mount is accepted wherever it is mounted, while a local one must lie below a root,
    // which keeps out "/" or /home.
    if (!m.network && !root_among(roots, m.mount_point)) continue;
    if (is_time_machine_volume(m.mount_point)) continue;
    Volume v;
    auto name = paths::file_name(m.mount_point);
    v.name = name ? text::lossy_utf8(*name) : m.source;
    v.path = text::lossy_utf8(m.mount_point);
    v.available = can_list(m.mount_point);
    v.writable = !m.read_only;
    v.is_internal = !m.network && internal_name(v.name);
    v.is_network = m.network;
    v.mount_source = m.source;
    v.free_space_gb = get_free_space_gb(m.mount_point);
    out.push_back(std::move(v));
  }
  // Equal names are ordered by path, so detect_backup_volume does not depend on mount order when
  // it takes the first match.
  std::stable_sort(out.begin(), out.end(), [](const Volume& a, const Volume& b) {
    return a.name != b.name ? a.name < b.name : a.path < b.path;
  });
  return out;
}

Result<std::optional<DetectedBackupVolume>> detect_backup_volume(
    const std::optional<std::string>& executable) {
  if (executable)
    if (auto found = executable_volume(*executable)) return found;
  for (const auto& v : TRY(get_external_volumes())) {
    const std::string folder = paths::join(v.path, "tessary");
    if (is_directory(folder) && backup_count(folder) >= 1) return detected(v.path, v.name, folder);
  }
  return std::nullopt;
}

Result<std::optional<DetectedBackupVolume>> detect_backup_volume() {
  return detect_backup_volume(executable_path());
}

// 0.0 stands for unknown as well as for full. The unit is 2^30 bytes: 262144 free blocks of 4096
// bytes give 1.0. Both factors become double before the multiplication, so the product cannot
// overflow an integer.
double get_free_space_gb(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return 0.0;
  auto space = platform::space_info(std::string(path));
  if (!space) return 0.0;
  return static_cast<double>(space->fragment_size) * static_cast<double>(space->available_blocks) /
         static_cast<double>(1ull << 30);
}

}  // namespace tessary
