/*
 * Decides whether a folder can take a backup, first by comparing paths and the mount entry, then
 * by real file operations in a throwaway folder. check_backup_target does the comparisons first,
 * so a target outside the volume or mounted differently is refused before anything is written to
 * it. Only then does probe create its folder, run file_test in it and remove it again. The result
 * pairs a guard built from the checked mount entry with the answer about hard links, and
 * target_lines turns that pair into log text. Writing, reading back and folder syncs go through
 * the process-wide g_io pointer, which ScopedProbeIo swaps.
 */
#include "backup/target_checks.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "backup/volumes.h"
#include "common/c_path.h"
#include "common/fd_io.h"
#include "common/file_read.h"
#include "common/fs_query.h"
#include "common/path.h"
#include "common/text.h"
#include "services/private_dir.h"
#include "services/protected_tree.h"

namespace tessary::target_mount {

namespace {

constexpr const char* kNotOnVolume = "Backup-Ziel muss auf dem ausgewählten, eingehängten Volume liegen";
constexpr std::string_view kProbeContent = "tessary-target-test";

using text::shown;

ProbeIo g_default_io;
// A plain pointer without a lock, so it must not change while a probe runs.
ProbeIo* g_io = &g_default_io;

bool has_parent_component(std::string_view p) {
  for (const auto& c : paths::components(p))
    if (c.kind == paths::ComponentKind::ParentDir) return true;
  return false;
}

using files::is_directory;

// realpath needs the whole path to exist, so a missing folder ends as an error here. Given a null
// buffer it allocates one, hence the copy and the free.
Result<std::string> canonical(const std::string& path) {
  if (auto ok = check_c_path(path); !ok) return fail_text(ok.error().text);
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return fail_text(IoError::last().text);
  std::string out(r);
  std::free(r);
  return out;
}

// ".tessary-probe-{pid}-{nanoseconds since the epoch}".
Result<std::string> probe_folder_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return fail_text("Systemzeit liegt vor 1970");
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format(".tessary-probe-{}-{}", ::getpid(), nanos);
}

// The file test inside the probe folder: the first failing step's text, or whether hard links work.
Result<bool> file_test(const std::string& folder) {
  const std::string written = paths::join(folder, "write");
  const std::string renamed = paths::join(folder, "renamed");
  const std::string linked = paths::join(folder, "hardlink");
  // The data is synced under one name and read back under another, so a pass also shows that the
  // rename kept the content.
  if (auto ok = g_io->write_synced(written, kProbeContent); !ok) return fail_text(ok.error().text);
  if (::rename(written.c_str(), renamed.c_str()) != 0) return fail_text(IoError::last().text);
  auto back = g_io->read_all(renamed);
  if (!back) return fail_text(back.error().text);
  if (*back != kProbeContent)
    return fail_text("Schreibprobe konnte die gespeicherten Daten nicht zurücklesen");
  bool hard_links = false;
  // A refused link is an answer and not an error: the target stays usable and false is returned.
  // Once the link exists, failing to delete it does fail the probe.
  if (::link(renamed.c_str(), linked.c_str()) == 0) {
    hard_links = true;
    if (::unlink(linked.c_str()) != 0) return fail_text(IoError::last().text);
  }
  if (::unlink(renamed.c_str()) != 0) return fail_text(IoError::last().text);
  if (auto ok = g_io->sync_folder(folder); !ok) return fail_text(ok.error().text);
  return hard_links;
}

}  // namespace

IoStatus ProbeIo::write_synced(const std::string& path, std::string_view data) {
  TRY_VOID(check_c_path(path));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(IoError::last());
  // sync_and_close is not reached on this path, so the descriptor is closed here and the write's
  // own error is returned.
  if (auto ok = files::write_all(fd, data); !ok) {
    ::close(fd);
    return ok;
  }
  return sync_and_close(fd);
}

IoResult<std::string> ProbeIo::read_all(const std::string& path) {
  return files::read_all(path);
}

IoStatus ProbeIo::sync_folder(const std::string& path) {
  TRY_VOID(check_c_path(path));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  return sync_and_close(fd);
}

// Only the address is kept, so io must outlive this object. The destructor goes back to the
// default and not to an earlier io, so use one scope at a time.
ScopedProbeIo::ScopedProbeIo(ProbeIo& io) {
  g_io = &io;
}
ScopedProbeIo::~ScopedProbeIo() {
  g_io = &g_default_io;
}

Result<bool> probe(const std::string& target) {
  const std::string folder = paths::join(target, TRY(probe_folder_name()));
  if (auto ok = check_c_path(folder); !ok)
    return fail_text(fmt::format("Schreibprobe {}: {}", shown(folder), ok.error().text));
  // mkdir fails when the name exists, so the folder removed below is one that this call created.
  if (::mkdir(folder.c_str(), 0777) != 0)
    return fail_text(fmt::format("Schreibprobe {}: {}", shown(folder), IoError::last().text));
  // Held while the probe runs, so that the clean-up of another run knows the folder is not left over.
  const auto held = restore::lock_folder(folder);
  // The result is held back so that the folder is removed after a failed test too. When both fail,
  // the test's error is the one reported.
  Result<bool> tested = file_test(folder);
  Status removed = backup::remove_protected_tree(folder);
  if (!tested)
    return fail_text("Backup-Ziel unterstützt benötigte Dateioperationen nicht: " + tested.error());
  if (!removed) return fail_text("Schreibprobe konnte nicht entfernt werden: " + removed.error());
  return *tested;
}

std::vector<std::string> target_lines(const CheckedTarget& checked) {
  std::vector<std::string> lines{"Backup-Ziel: " + checked.guard.description()};
  if (checked.guard.mount().network)
    lines.emplace_back(
        "Netzwerkziel: Schreib-/Leseprobe erfolgreich. Die Rückleseprüfung sieht die Daten des eingehängten "
        "Dateisystems; bei Cloud-Mounts kann ein lokaler Schreibcache noch auf den Upload warten.");
  if (!checked.hard_links)
    lines.emplace_back(
        "Das Ziel unterstützt keine Hardlinks. Unveränderte Archive werden kopiert und dafür zusätzlicher "
        "Speicher "
        "eingeplant.");
  return lines;
}

Result<CheckedTarget> check_backup_target(const std::string& target, const BackupConfig& config) {
  const std::string& volume = config.target_volume;
  // Parent components are refused because /mnt/a/../b lies in /mnt/a by its text alone.
  if (!is_directory(target) || !paths::is_absolute(volume) || !paths::starts_with(target, volume) ||
      has_parent_component(target))
    return fail_text(kNotOnVolume);
  // Containment is tested again on resolved paths: a link /mnt/a/x that points to /home/u passes
  // the test by text and fails this one.
  const std::string real_target = TRY(canonical(target));
  const std::string real_volume = TRY(canonical(volume));
  if (!paths::starts_with(real_target, real_volume)) return fail_text(kNotOnVolume);

  Mount mount = TRY(at(target));
  if (!selectable_target(mount))
    return fail_text(fmt::format("Backup-Ziel ist ein macOS-Systemvolume oder nicht als Ziel geeignet: {}",
                                 shown(mount.mount_point)));
  // Catches a volume that is gone while its folder remains. If /media/ann/Disk now belongs to the
  // mount at "/", the volume's root is /media/ann but "/" has none, so the two differ. A volume
  // outside the known roots skips this comparison, and an empty target_mount_source skips the one
  // of the source.
  const auto volume_root = volume_root_of(volume);
  const bool selected = paths::starts_with(volume, mount.mount_point) &&
                        (!volume_root || volume_root_of(mount.mount_point) == volume_root) &&
                        (config.target_mount_source.empty() || config.target_mount_source == mount.source);
  if (!selected)
    return fail_text(fmt::format("Backup-Ziel ist nicht wie ausgewählt eingehängt: {} (aktuell: {} auf {})",
                                 shown(volume), mount.source, shown(mount.mount_point)));

  // mount is moved from here, so the messages that quote it have to come earlier.
  Guard guard = Guard::from_mount(target, std::move(mount));
  const bool hard_links = TRY(probe(target));
  return CheckedTarget{std::move(guard), hard_links};
}

}  // namespace tessary::target_mount
