#include "backup/frozen_sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include "common/c_path.h"
#include "common/fs_query.h"
#include "common/text.h"
#include "platform/btrfs_snapshots.h"
#include "platform/fd.h"
#include "platform/folder_walk.h"
#include "platform/mounts.h"
#include "platform/temp_dir.h"
#include "platform/tool_path.h"
#include "services/clock.h"
#include "services/private_dir.h"
#include "services/process.h"
#include "services/work_progress.h"

namespace tessary::frozen_sources {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDataVolume = "/System/Volumes/Data";
constexpr std::string_view kSnapshotLine = "Created local snapshot with date: ";
constexpr auto kUmountLimit = 30s;

std::string utf8_error(size_t offset) {
  return fmt::format("Ungültiges UTF-8 ab Byte {}", offset);
}

Status check_utf8(std::string_view s) {
  if (auto bad = text::utf8_error_offset(s)) return fail_text(utf8_error(*bad));
  return {};
}

IoResult<struct stat> lstat_of(const std::string& path) {
  TRY_VOID(check_c_path(path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::last());
  return st;
}

// base joined with a relative path that may be empty.
std::string join_rel(const std::string& base, const std::string& rel) {
  return rel.empty() ? base : paths::join(base, rel);
}

// A leading "/System/Volumes/Data" counts as "/".
std::string data_volume_as_root(std::string_view p) {
  if (auto rest = paths::strip_prefix(p, kDataVolume)) return "/" + *rest;
  return paths::normalize(p);
}

// Strictly below, component by component.
bool lies_below(std::string_view p, std::string_view dir) {
  return paths::starts_with(p, dir) && paths::components(p).size() > paths::components(dir).size();
}

// The first folder inside dir (a source on a writable btrfs volume) that is another subvolume or mount:
// a snapshot shows it empty. The snapshot tool's own store is no part of the data. Folders wait for
// their turn as paths, so a wide tree holds one descriptor at a time.
Result<std::optional<std::string>> nested_boundary(const std::string& dir, const std::string& skip) {
  struct stat top {};
  if (::lstat(dir.c_str(), &top) != 0) return fail_text(fmt::format("{}: {}", dir, IoError::last().text));
  std::vector<std::string> pending{dir};
  while (!pending.empty()) {
    const std::string cur = std::move(pending.back());
    pending.pop_back();
    platform::UniqueFd fd(::open(cur.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    DIR* d = fd ? ::fdopendir(fd.get()) : nullptr;
    if (d == nullptr) return fail_text(fmt::format("{}: {}", cur, IoError::last().text));
    fd.release();
    std::optional<std::string> found;
    std::string failure;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN)) continue;
      std::string path = paths::join(cur, name);
      if (path == skip) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        failure = fmt::format("{}: {}", path, IoError::last().text);
        break;
      }
      if (!S_ISDIR(st.st_mode)) continue;
      if (st.st_dev != top.st_dev) {
        found = std::move(path);
        break;
      }
      pending.push_back(std::move(path));
    }
    ::closedir(d);
    if (!failure.empty()) return fail_text(std::move(failure));
    if (found) return found;
  }
  return std::optional<std::string>();
}

Result<std::string> realpath_of(const std::string& path) {
  if (auto c = check_c_path(path); !c) return fail_text(c.error().text);
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return fail_text(IoError::last().text);
  return std::string(buf);
}

// Where the caller reaches a view: the folder, or, when the view lives in the namespace of a holder
// process (a user who is not root), the path that the mount tool printed: "/proc/{pid}/root{folder}".
std::string view_path(std::string_view printed, const std::string& folder) {
  std::string_view line = text::trim(printed);
  if (!line.starts_with("/proc/") || !line.ends_with("/root" + folder)) return folder;
  std::string_view pid = line.substr(6, line.size() - 6 - 5 - folder.size());
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) return folder;
  return std::string(line);
}

// A view must be a file system that can be frozen, mounted read-only.
bool read_only_view(const std::string& view) {
  struct statfs fs {};
  struct statvfs vfs {};
  if (::statfs(view.c_str(), &fs) != 0 || ::statvfs(view.c_str(), &vfs) != 0) return false;
  const bool freezable =
      fs.f_type == BTRFS_SUPER_MAGIC || fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == XFS_SUPER_MAGIC;
  return freezable && (vfs.f_flag & ST_RDONLY) != 0;
}

Result<dev_t> mount_point_device(const std::string& mount_point) {
  auto st = lstat_of(mount_point);
  if (!st) return fail_text(st.error().text);
  return st->st_dev;
}

// What a capture records of each source before the views exist.
struct Placed {
  std::string source;
  std::string mount_point;
  std::string rel;
};

// Runs command with the runner's uncancellable road (a cancelled run still cleans up) and waits for it;
// stopped at the limit. The output and the exit status are not examined.
void run_bounded(const Command& command) {
  (void)run_uncancellable(command, kUmountLimit);
}

// Runs umount on folder, then removes the folder if it is empty and unmounted. Answers the detail line
// when the folder stays.
std::optional<std::string> unmount_and_remove(const std::string& folder) {
  run_bounded(Command(platform::tool_path(platform::Tool::Umount), {folder}));
  if (::rmdir(folder.c_str()) != 0)
    return fmt::format("Snapshot-Einhängepunkt bleibt erhalten: {} ({})", folder, IoError::last().text);
  return std::nullopt;
}

// The date of a snapshot name "com.apple.TimeMachine.{date}.local", or none.
std::optional<std::string> snapshot_date(std::string_view name) {
  constexpr std::string_view kHead = "com.apple.TimeMachine.", kTail = ".local";
  if (!name.starts_with(kHead) || !name.ends_with(kTail) || name.size() <= kHead.size() + kTail.size())
    return std::nullopt;
  return std::string(name.substr(kHead.size(), name.size() - kHead.size() - kTail.size()));
}

// A view that shows the live volume (the same device as the volume, not a snapshot of it).
bool live_view(const std::string& view, const std::string& mount_point) {
  struct stat v {};
  struct stat m {};
  return ::stat(view.c_str(), &v) == 0 && ::stat(mount_point.c_str(), &m) == 0 && v.st_dev == m.st_dev;
}

}  // namespace

Mounted::Mounted(Mounted&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), mount_point_(std::exchange(other.mount_point_, {})) {}

Mounted& Mounted::operator=(Mounted&& other) noexcept {
  if (this != &other) {
    drop();
    folder_ = std::exchange(other.folder_, {});
    mount_point_ = std::exchange(other.mount_point_, {});
  }
  return *this;
}

Mounted::~Mounted() {
  drop();
}

void Mounted::drop() {
  if (folder_.empty()) return;
  const std::string folder = std::exchange(folder_, {});
  const std::string point = std::exchange(mount_point_, {});
  std::optional<std::string> kept = unmount_and_remove(point.empty() ? folder : point);
  if (!kept && !point.empty() && ::rmdir(folder.c_str()) != 0)
    kept = fmt::format("Snapshot-Einhängepunkt bleibt erhalten: {} ({})", folder, IoError::last().text);
  if (kept) work_progress::detail(std::move(*kept), true);
}

FrozenSources& FrozenSources::operator=(FrozenSources&& other) noexcept {
  if (this != &other) {
    drop_views();
    snapshot_ = std::move(other.snapshot_);
    sources_ = std::move(other.sources_);
    own_snapshots_ = std::move(other.own_snapshots_);
    mounted_ = std::move(other.mounted_);
    other.mounted_.clear();
  }
  return *this;
}

FrozenSources::~FrozenSources() {
  drop_views();
}

void FrozenSources::drop_views() {
  const bool had_views = !mounted_.empty();
  for (auto& m : mounted_) Mounted gone = std::move(m);
  mounted_.clear();
  // The snapshot this run took is no longer needed once its views are gone.
  if (auto date = snapshot_date(snapshot_); date && had_views)
    run_bounded(Command(platform::tool_path(platform::Tool::Tmutil), {"deletelocalsnapshots", *date})
                    .set_env("LC_ALL", "C"));
}

Result<FrozenSources> FrozenSources::capture(const std::vector<std::string>& sources) {
  auto phase = work_progress::Phase::enter("Unveränderlichen APFS-Sicherungsstand erstellen");
  // Views that runs killed earlier left go first, so that the snapshot tool can release what they held.
  for (auto& kept : sweep_stale_views()) work_progress::detail(std::move(kept), true);

  // The mount list, read once.
  auto table = platform::mount_table();
  if (!table) return fail_text(table.error().text);
  std::vector<std::string> mount_list;
  for (const auto& m : *table) {
    TRY_VOID(check_utf8(m.mount_point));
    mount_list.push_back(m.mount_point);
  }

  std::vector<Placed> placed;
  std::map<std::string, Volume> volumes;
  for (const auto& source : sources) {
    Volume vol = TRY(volume(source));
    for (const auto& c : paths::components(source))
      if (c.kind == paths::ComponentKind::ParentDir) return fail_text("Unsicherer Quellpfad");
    auto name = paths::file_name(source);
    if (!name) return fail_text("Eine Dateisystemwurzel kann nicht als Quellordner gesichert werden");
    auto parent = paths::parent(source);
    if (!parent) return fail_text("Quelle ohne Elternordner");
    std::string canonical = paths::join(TRY(realpath_of(parent->empty() ? "." : *parent)), *name);

    std::string rel;
    if (auto r = paths::strip_prefix(canonical, vol.mount_point))
      rel = std::move(*r);
    else if (vol.mount_point == kDataVolume)
      rel = canonical.substr(1);
    else
      return fail_text(fmt::format("{} liegt nicht auf {}", source, vol.mount_point));

    // Mapping check. A snapshot holds the mounted btrfs subvolume only, so a source in another one (a
    // device of its own) has no place in it.
    const std::string inside = join_rel(vol.mount_point, rel);
    auto a = lstat_of(source);
    if (!a) return fail_text(a.error().text);
    auto b = lstat_of(inside);
    if (!b) return fail_text(b.error().text);
    auto entry = platform::mount_of(vol.mount_point);
    const bool snapshotted_btrfs = entry && entry->fs_type == "btrfs" && !vol.read_only;
    if (a->st_dev != b->st_dev || a->st_ino != b->st_ino ||
        (snapshotted_btrfs && TRY(mount_point_device(vol.mount_point)) != a->st_dev))
      return fail_text(fmt::format("Snapshot-Zuordnung stimmt nicht: {}", source));

    // Volume boundary check: no other mount, and on writable btrfs no other subvolume, inside a folder.
    if (S_ISDIR(a->st_mode)) {
      const std::string n_inside = data_volume_as_root(inside);
      auto refuse = [&](const std::string& m) {
        return fail_text(
            fmt::format("{} enthält das separat eingehängte Volume {}. Quellen so auswählen, dass keine "
                        "Volume-Grenze innerhalb eines Quellordners liegt.",
                        source, m));
      };
      for (const auto& m : mount_list)
        if (lies_below(data_volume_as_root(m), n_inside)) return refuse(m);
      if (snapshotted_btrfs) {
        std::string store =
            entry->root == "/" ? paths::join(entry->mount_point, platform::btrfs::kSnapshotStore) : "";
        if (auto nested = TRY(nested_boundary(inside, store))) return refuse(*nested);
      }
    }

    placed.push_back({source, vol.mount_point, std::move(rel)});
    volumes.emplace(vol.mount_point, vol);
  }

  FrozenSources frozen;
  bool all_read_only = true;
  for (const auto& [point, vol] : volumes) all_read_only = all_read_only && vol.read_only;
  if (all_read_only) {
    frozen.snapshot_ = kReadOnlySource;
  } else {
    auto out = TRY(run_with_timeout(
        Command(platform::tool_path(platform::Tool::Tmutil), {"localsnapshot"}).set_env("LC_ALL", "C"),
        300s));
    TRY_VOID(restore::require_success("APFS-Snapshot erstellen", out));
    frozen.snapshot_ = TRY(snapshot_name(out.stdout_bytes));
  }

  std::map<std::string, std::string> views;
  std::vector<std::string> live;
  std::set<std::string> snapshotted;
  for (const auto& [point, vol] : volumes) {
    if (vol.read_only) {
      views.emplace(point, point);
      continue;
    }
    auto dir = TRY(restore::PrivateDir::create(platform::temp_dir(), kViewPrefix));
    std::string folder = std::move(dir).keep();
    // The view of a volume's root carries the volume's name, as every other source carries its own.
    const std::string at = paths::join(folder, paths::file_name(point).value_or("Volume"));
    frozen.mounted_.emplace_back(folder, at);
    if (::mkdir(at.c_str(), 0700) != 0) return fail_text(IoError::last().text);
    auto out = TRY(run_with_timeout(
        Command(platform::tool_path(platform::Tool::MountApfs),
                {"-o", "ro,nobrowse,noexec,nosuid,nodev", "-s", frozen.snapshot_, point, at}),
        120s));
    TRY_VOID(restore::require_success(
        fmt::format("APFS-Snapshot von {} einhängen (Volume muss in Time Machine enthalten sein)", point),
        out));
    std::string view = view_path(out.stdout_bytes, at);
    if (!read_only_view(view)) return fail_text("Snapshot ist nicht schreibgeschützt; Sicherung abgebrochen");
    if (live_view(view, point))
      live.push_back(point);
    else
      snapshotted.insert(point);
    views.emplace(point, std::move(view));
  }

  for (const auto& p : placed) {
    auto view = views.find(p.mount_point);
    if (view == views.end()) return fail_text("Snapshot-Volume fehlt");
    std::string frozen_path = join_rel(view->second, p.rel);
    if (auto st = lstat_of(frozen_path); !st)
      return fail_text(fmt::format("Quelle im Snapshot fehlt: {}: {}", p.source, st.error().text));
    frozen.sources_.emplace(p.source, std::move(frozen_path));
    if (snapshotted.contains(p.mount_point)) frozen.own_snapshots_.insert(p.source);
  }

  work_progress::detail(
      fmt::format("Dateien werden aus {} gesichert; Änderungen an den Originalen beeinflussen "
                  "diesen Sicherungsstand nicht.",
                  frozen.snapshot_),
      true);
  for (const auto& point : live)
    work_progress::detail(
        fmt::format("Kein Snapshot von {}: Die Quelle wird live über eine schreibgeschützte Ansicht gelesen, "
                    "nicht als Stand eines Zeitpunkts.",
                    point),
        true);
  return frozen;
}

Result<std::string> FrozenSources::get(std::string_view root) const {
  auto it = sources_.find(std::string(root));
  if (it == sources_.end())
    return fail_text(fmt::format("Quelle gehört nicht zum eingefrorenen Sicherungsstand: {}", root));
  return it->second;
}

bool FrozenSources::own_snapshot(std::string_view root) const {
  return own_snapshots_.contains(std::string(root));
}

Json FrozenSources::report() const {
  Json sources = Json::array();
  for (const auto& [source, frozen] : sources_) sources.push_back(source);
  Json out = Json::object();
  out["file_consistency"] = "read-only APFS snapshot";
  out["snapshot"] = snapshot_;
  out["snapshot_lifecycle"] =
      "Time Machine manages the purgeable local snapshot; Tessary unmounts its private views when finished.";
  out["sources"] = std::move(sources);
  return out;
}

Result<Volume> volume(const std::string& path) {
  auto st = lstat_of(path);
  if (!st) return fail_text(fmt::format("{}: {}", path, st.error().text));
  std::string target = path;
  if (S_ISLNK(st->st_mode)) {
    auto parent = paths::parent(path);
    if (!parent) return fail_text("Quelle ohne übergeordneten Ordner");
    target = parent->empty() ? "." : *parent;
  }
  if (auto c = check_c_path(target); !c) return fail_text(c.error().text);
  auto entry = platform::mount_of(target);
  if (!entry) return fail_text(entry.error().text);
  if (entry->fs_type != "btrfs" && entry->fs_type != "ext4" && entry->fs_type != "xfs")
    return fail_text(fmt::format("{}: Konsistente Sicherung benötigt eine APFS-Quelle; gefunden {}", path,
                                 text::lossy_utf8(entry->fs_type)));
  TRY_VOID(check_utf8(entry->mount_point));
  return Volume{entry->mount_point, entry->read_only()};
}

Result<std::string> snapshot_name(std::string_view output) {
  TRY_VOID(check_utf8(output));
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = end + 1;
    if (!line.starts_with(kSnapshotLine)) continue;
    std::string_view rest = line.substr(kSnapshotLine.size());
    bool ok = rest.size() == 17;
    for (size_t i = 0; ok && i < rest.size(); ++i) {
      bool dash = i == 4 || i == 7 || i == 10;
      ok = dash ? rest[i] == '-' : (rest[i] >= '0' && rest[i] <= '9');
    }
    if (!ok) return fail_text("Ungültiger Snapshot-Zeitstempel");
    return fmt::format("com.apple.TimeMachine.{}.local", rest);
  }
  return fail_text("Time Machine hat keinen neuen Snapshot bestätigt");
}

std::vector<std::string> safari_paths(const std::string& home) {
  static constexpr const char* kRel[] = {
      "Library/Safari/Bookmarks.plist",
      "Library/Safari/ReadingListArchives",
      "Library/Safari/Extensions",
      "Library/Preferences/com.apple.Safari.plist",
      "Library/Containers/com.apple.Safari/Data/Library/Preferences",
      "Library/Safari/Favicon Cache",
      "Library/Safari/TopSites.plist",
      "Library/Safari/LastSession.plist",
  };
  std::vector<std::string> out;
  for (const char* rel : kRel) out.push_back(paths::join(home, rel));
  return out;
}

std::vector<std::string> homebrew_cache_paths(const std::string& home) {
  return {"/opt/homebrew/var/homebrew/cache", "/usr/local/var/homebrew/cache",
          paths::join(home, "Library/Caches/Homebrew")};
}

Result<std::vector<std::string>> existing(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) {
    auto st = lstat_of(p);
    if (st)
      out.push_back(p);
    else if (!st.error().not_found())
      return fail_text(fmt::format("{}: {}", p, st.error().text));
  }
  return out;
}

std::vector<std::string> sweep_stale_views() {
  std::vector<std::string> kept;
  auto base = realpath_of(platform::temp_dir());
  if (!base) return kept;
  auto table = platform::mount_table();
  if (!table) return kept;

  // A folder of a live process ("tessary-snapshot-{pid}-...") is in use, whatever program it runs: its
  // view may be mounted in another mount namespace, where removing the folder would detach it. A pid
  // taken over by another process only delays the clean-up until that process ends.
  auto in_use = [&](std::string_view name) {
    std::string_view rest = name.substr(std::string_view(kViewPrefix).size() + 1);
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || end == rest.data() + rest.size() || *end != '-' || pid <= 0) return false;
    return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM;
  };

  // A mount hides its folder's owner; a copy of the temporary folder without the mounts in it shows it
  // (root only, and only root can have mounted a view).
  platform::UniqueFd bare(::open_tree(AT_FDCWD, base->c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
  platform::UniqueFd listed(::open(base->c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  const int owners = bare ? bare.get() : listed.get();

  const std::string prefix = std::string(kViewPrefix) + "-";
  std::vector<std::string> stale;
  std::vector<std::string> names;
  if (listed)
    if (auto got = platform::folder_names_of(listed.get(), true)) names = std::move(*got);
  for (const std::string& name : names) {
    if (!name.starts_with(prefix) || in_use(name)) continue;
    struct stat st {};
    if (::fstatat(owners, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    stale.push_back(paths::join(*base, name));
  }
  for (const auto& folder : stale) {
    // The view is mounted on the folder named after its volume, inside the private folder.
    bool stays = false;
    for (const auto& m : *table)
      if (m.mount_point == folder || paths::parent(m.mount_point) == folder)
        if (auto detail = unmount_and_remove(m.mount_point)) {
          kept.push_back(std::move(*detail));
          stays = true;
        }
    if (stays) continue;
    if (platform::UniqueFd fd(::open(folder.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC)); fd)
      if (auto names = files::entry_names(fd.get()))
        for (const auto& name : *names) ::unlinkat(fd.get(), name.c_str(), AT_REMOVEDIR);
    ::rmdir(folder.c_str());  // an empty leftover; anything else stays
  }
  return kept;
}

}  // namespace tessary::frozen_sources
