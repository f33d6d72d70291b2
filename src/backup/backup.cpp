/*
 * Carries out one backup run and publishes it. create_backup_impl takes the guards for target,
 * operation and throttling and then starts a Run, whose steps share their state through its
 * fields: sources are checked and frozen, each frozen source is scanned into a manifest, the
 * needed space is planned, the records are created, and the archives are made in the planned
 * order. For each source the archive comes from an interrupted run, from the previous backup or
 * from a new build, tried in that order. The order of the steps matters: the journal makes a
 * broken run resumable, and metadata.json, written after the final checks, makes it complete.
 * Helpers around this clear leftovers of killed runs, and a replaceable clock supplies start and
 * end times.
 */
#include "backup/backup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "archive/archive_digest.h"
#include "archive/readback.h"
#include "archive/scanner.h"
#include "archive/verify.h"
#include "backup/archive_step.h"
#include "backup/capacity.h"
#include "backup/extra_items.h"
#include "backup/frozen_sources.h"
#include "backup/run_events.h"
#include "backup/source_validation.h"
#include "backup/target_checks.h"
#include "backup/volumes.h"
#include "common/fs_query.h"
#include "common/json.h"
#include "common/path.h"
#include "common/saturating.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "inventory/app_settings.h"
#include "inventory/collectors.h"
#include "inventory/parsers.h"
#include "platform/home_dir.h"
#include "services/backup_progress.h"
#include "services/cancel.h"
#include "services/durable.h"
#include "services/operation_guard.h"
#include "services/path_checks.h"
#include "services/private_dir.h"
#include "services/protected_tree.h"
#include "services/throttle.h"
#include "store/disk_folder.h"
#include "store/layout.h"
#include "store/manifests.h"
#include "store/profiles.h"
#include "store/resume_journal.h"

namespace tessary::backup {

namespace {

// Guards run_clock, which wall_now reads and ScopedRunClock exchanges.
std::mutex clock_mutex;
std::function<timefmt::SystemTime()> run_clock;

// The replacement clock is called with clock_mutex held, so it must not call wall_now or create a
// ScopedRunClock itself: the mutex is not recursive.
timefmt::SystemTime wall_now() {
  std::lock_guard lock(clock_mutex);
  return run_clock ? run_clock() : std::chrono::system_clock::now();
}

using text::shown;

std::string gib(uint64_t bytes) {
  return fmt::format("{:.2f}", static_cast<double>(bytes) / capacity::kGiB);
}

// Uses lstat, so a symbolic link does not count, even one that points at a regular file.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The staging folders a run makes inside a backup's data folder and beside its records.
constexpr std::array<std::string_view, 5> kBackupStaging = {".archive", ".reuse", ".parts", ".readback-full",
                                                            ".write"};
// sweep_target looks for these directly in the target folder and for kRecordStaging in the
// profile's root; kBackupStaging applies inside the folders of a single backup.
constexpr std::array<std::string_view, 2> kTargetStaging = {".tessary-probe", ".write"};
constexpr std::array<std::string_view, 1> kRecordStaging = {".write"};

// Whether folder holds nothing but what a run writes before its journal, and leftovers of staging.
bool holds_only_debris(const std::string& folder) {
  // O_NOFOLLOW makes a link in place of the folder fail to open. A folder that cannot be opened or
  // listed answers false, so the caller keeps it rather than deleting something it could not look
  // into.
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return false;
  auto names = files::entry_names(dir.get());
  if (!names) return false;
  // An empty folder passes too, since all_of is true for no names. One name outside the two
  // groups, such as an archive, is enough to keep the folder.
  return std::ranges::all_of(*names, [](const std::string& name) {
    if (name == "source-snapshots.json") return true;
    return std::ranges::any_of(kBackupStaging,
                               [&](std::string_view p) { return restore::leftover_name(name, p); });
  });
}

// Only ENOENT counts as absent. A permission or I/O error answers false, which keeps sweep_target
// from deleting a folder whose metadata.json merely could not be looked up. A dangling link counts
// as present because of lstat.
bool absent(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Accepts an absolute path that has a file name and no parent step anywhere: "/a/b" passes, "a/b"
// and "/a/../b" do not. archive_source later takes the name of the archive's root from that last
// component.
bool plain_frozen_path(const std::string& path) {
  if (!paths::is_absolute(path) || !paths::file_name(path)) return false;
  for (const auto& c : paths::components(path))
    if (c.kind == paths::ComponentKind::ParentDir) return false;
  return true;
}

// The source state a run carries from preparation into the loop.
struct Source {
  // This text, not the expanded path, is what the items of the base backup and of the journal are
  // matched by, and it is what ends up in the new BackupItem.
  std::string text;  // as selected
  std::string path;  // "~" expanded
  std::string archive;
  // Filled by scan_and_plan and moved out by archive_source, so a source can be archived once per
  // scan; without a manifest archive_source fails.
  std::optional<std::vector<ManifestEntry>> manifest;
  // The base backup's archive of this source, hashed while the source is scanned.
  std::unique_ptr<restore::VerifyAhead> base_check;
  // The base backup holds this source, its stored manifest equal to this run's scan.
  bool same_version = false;
};

// The timestamp names the base's folders below both data/ and inventories/ of the same root.
struct Base {
  std::string timestamp;
  BackupMetadata metadata;
};

// Text and archive name must both match. The result points into base.metadata.items, so it is
// valid only while that Base stays unchanged; nullptr means the base backup does not hold this
// source.
const BackupItem* base_item(const Base& base, const Source& source) {
  for (const auto& item : base.metadata.items)
    if (item.path == source.text && item.archive == source.archive) return &item;
  return nullptr;
}

// The run from its checked guards on; the guards live in create_backup_impl.
class Run {
 public:
  // config and target are kept as references, so both must outlive the Run; create_backup_impl
  // declares them before it.
  Run(WindowHandle window, const BackupConfig& config, const target_mount::CheckedTarget& target,
      std::string target_path)
      : window_(std::move(window)), config_(config), checked_(target), target_(std::move(target_path)) {}

  Result<BackupMetadata> go(const std::vector<std::string>& directories, std::optional<bool> incremental,
                            const std::optional<std::string>& resume_timestamp,
                            const std::string& profile_id);

 private:
  void log(std::string_view line) const { log_line(window_, line); }
  void progress(uint64_t value, std::string_view message) const { send_progress(window_, value, message); }
  Status check_target() const { return checked_.guard.check(); }

  Status prepare_sources(const std::vector<std::string>& directories);
  Status capture_inventories();
  Status choose_timestamp(const std::optional<std::string>& resume_timestamp);
  Status scan_and_plan();
  Status create_records();
  void sweep_target() const;
  void sweep_backup_folder(const std::string& data_dir, const std::string& inventory_dir) const;
  Status hold_data_folder();
  Result<BackupMetadata> loop_and_publish();
  Status archive_source(Source& source, uint64_t done);
  Status cancelled_run();
  void copy_installer_image() const;

  WindowHandle window_;
  const BackupConfig& config_;
  const target_mount::CheckedTarget& checked_;
  std::string target_;
  std::string home_;
  bool incremental_ = true;
  // Taken once in go(): it gives a new backup its timestamp, the start time in the metadata and
  // the base of the duration. A resumed backup keeps its old timestamp but gets the new start
  // time.
  timefmt::SystemTime start_;
  std::string start_text_;

  std::vector<Source> sources_;
  std::optional<std::string> homebrew_cache_;
  std::vector<std::string> safari_paths_;
  // Everything captured in one snapshot call: the sources first, then the Homebrew cache and the
  // Safari paths. A path has to be in here before the capture, because later steps ask frozen_ for
  // its frozen counterpart.
  std::vector<std::string> freeze_list_;
  InventoryTexts inventories_;
  std::optional<frozen_sources::FrozenSources> frozen_;

  // Empty until go() has passed the target checks; choose_timestamp then derives data_dir_ and
  // inventory_dir_ from it.
  std::string root_;
  std::string timestamp_;
  bool resumed_ = false;
  std::string data_dir_;
  std::string inventory_dir_;
  // Filled only when a backup is resumed; a new run leaves it empty.
  std::vector<BackupItem> journal_;
  std::optional<Base> base_;
  capacity::CapacityPlan plan_;

  // In the order the archives were finished, which is the planned order and not the order of
  // selection, followed by what add_extra_items appends.
  std::vector<BackupItem> items_;
  ChecksAhead final_checks_;  // of archives taken over from the base backup
  // Counts archives taken over by hard link. A copied archive takes new room at the target and so
  // counts as new.
  uint64_t reused_bytes_ = 0;
  platform::UniqueFd data_lock_;  // held for the run: the backup is live, not resumable
};

// Leftovers of killed runs at the target: probe and staging folders, and data folders that got neither
// metadata.json nor a journal, so no archive was finished in them.
void Run::sweep_target() const {
  for (const auto& removed : restore::sweep_leftovers(target_, kTargetStaging))
    log(fmt::format("Aufgeräumt: {}", shown(removed)));
  for (const auto& removed : restore::sweep_leftovers(root_, kRecordStaging))
    log(fmt::format("Aufgeräumt: {}", shown(removed)));
  const std::string data = paths::join(root_, "data");
  auto names = files::folder_names(data);
  if (!names) return;
  for (const auto& name : *names) {
    // Folders with any other name are left alone, whatever they hold.
    if (!timefmt::is_backup_timestamp(name)) continue;
    const std::string dir = paths::join(data, name);
    struct stat st {};
    // lstat keeps a link from being followed out of the data folder, and a folder owned by another
    // user is skipped.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A run killed at any point leaves its staging folders in its backup, finished or not.
    sweep_backup_folder(dir, paths::join(root_, "inventories/" + name));
    // metadata.json marks a finished backup and the journal a resumable one. Either of them, or
    // doubt whether it is there, keeps the folder.
    if (!absent(paths::join(dir, "metadata.json")) || !absent(paths::join(dir, kResumeJournalName))) continue;
    // The lock test covers a live run that has made its folder but not yet its journal; such a
    // folder looks just like debris.
    if (!holds_only_debris(dir) || restore::folder_in_use(dir)) continue;
    if (!remove_protected_tree(dir)) continue;
    log(fmt::format("Aufgeräumt: {}", shown(dir)));
    const std::string inventory = paths::join(root_, "inventories/" + name);
    // Reached only once the data folder is gone. create_records writes the journal before it puts
    // the app list into the inventory folder, so a run killed before its journal leaves nothing
    // there that would fail this test.
    if (holds_only_debris(inventory)) (void)remove_protected_tree(inventory);
  }
}

// Leftovers of killed runs inside a backup (the one this run resumes or has finished, or one that
// sweep_target finds).
void Run::sweep_backup_folder(const std::string& data_dir, const std::string& inventory_dir) const {
  // The manifests subfolder is named on its own because staging folders are made beside the file
  // being written, and the sweep is asked about one folder at a time.
  for (const auto& folder : {data_dir, inventory_dir, paths::join(inventory_dir, "manifests")})
    for (const auto& removed : restore::sweep_leftovers(folder, kBackupStaging))
      log(fmt::format("Aufgeräumt: {}", shown(removed)));
}

// Where the file system has no flock the run goes on unlocked; the operation guard still excludes the
// user's other instances.
Status Run::hold_data_folder() {
  auto lock = restore::lock_folder(data_dir_);
  if (lock) {
    data_lock_ = std::move(*lock);
  } else if (lock.error().err == EWOULDBLOCK) {
    // Only a lock held by someone else stops the run; every other error falls through to success
    // with data_lock_ left empty.
    return fail_text("Another backup, restore or verification is already running");
  }
  return {};
}

Status Run::prepare_sources(const std::vector<std::string>& directories) {
  progress(0, "Prüfe Verfügbarkeit aller ausgewählten Quellen …");
  auto home = platform::find_home_dir();
  if (!home) return fail_text("Benutzerverzeichnis nicht verfügbar");
  home_ = *home;
  // The selected folders are checked before settings are looked for, so a bad selection fails
  // before any settings path is added to it.
  TRY_VOID(validate_selected_sources(directories, target_, home_));
  const auto settings = TRY(app_settings::discover(home_, config_));
  for (const auto& s : settings) {
    if (s.paths.empty())
      log(fmt::format(
          "{}: keine lokalen Einstellungsdateien gefunden; Option bleibt für künftige Backups aktiv.",
          s.name));
    else
      log(fmt::format(
          "{}: {} vorhandene Einstellungspfade ausgewählt (bereits enthaltene Pfade werden nicht doppelt "
          "ergänzt).",
          s.name, s.paths.size()));
  }
  std::vector<std::string> list = directories;
  for (const auto& added : app_settings::append_sources(list, settings, home_))
    log(fmt::format("App-Einstellungen: {}", added));
  // Checked a second time because append_sources may have extended the list with paths the first
  // check did not see.
  TRY_VOID(validate_selected_sources(list, target_, home_));
  for (auto& text : list) {
    Source s;
    s.path = expand_home(text, home_);
    s.archive = restore::archive_name_for(text, "aarset");
    // Moved last: the path and the archive name above are both derived from text, which is
    // unspecified after the move.
    s.text = std::move(text);
    freeze_list_.push_back(s.path);
    sources_.push_back(std::move(s));
  }
  if (config_.backup_homebrew_cache) {
    // Several locations are possible, but the first existing one is used. With none,
    // homebrew_cache_ stays empty and nothing is added to the freeze list.
    auto found = TRY(frozen_sources::existing(frozen_sources::homebrew_cache_paths(home_)));
    if (!found.empty()) {
      homebrew_cache_ = found.front();
      freeze_list_.push_back(found.front());
    }
  }
  if (config_.backup_safari_settings) {
    safari_paths_ = TRY(frozen_sources::existing(frozen_sources::safari_paths(home_)));
    freeze_list_.insert(freeze_list_.end(), safari_paths_.begin(), safari_paths_.end());
  }
  // The selected sources were validated above, but the cache and Safari paths joined the list
  // later, so the whole list is held against the target here.
  for (const auto& p : freeze_list_) TRY_VOID(validate_source_target(p, target_));
  return {};
}

// Collects the lists before anything is frozen or written. A failing Homebrew or App Store query
// ends the run; for VS Code a missing installation is only logged and leaves its list unset, while
// its other errors end the run as well.
Status Run::capture_inventories() {
  if (config_.backup_homebrew) inventories_.homebrew = TRY(get_brew_packages());
  if (config_.backup_mas) inventories_.mas = TRY(get_mas_apps());
  if (config_.backup_vscode_settings) {
    auto extensions = get_vscode_extensions();
    if (extensions) {
      std::string text;
      // Newlines stand between the names with none at the end: "a" and "b" become "a\nb", and no
      // extensions give an empty text, which still counts as a captured list.
      for (size_t i = 0; i < extensions->size(); ++i) text += (i ? "\n" : "") + (*extensions)[i];
      inventories_.vscode = std::move(text);
    } else if (extensions.error() == kVscodeNotInstalled) {
      log(extensions.error());
    } else {
      return fail_text(std::move(extensions.error()));
    }
  }
  // The parsed results are thrown away. Running the restore parsers now makes a list they reject
  // fail the backup at once, before hours of archiving.
  if (inventories_.homebrew) TRY(restore::brew_entries(*inventories_.homebrew));
  if (inventories_.mas) TRY(restore::mas_ids(*inventories_.mas));
  if (inventories_.vscode) TRY(restore::extension_ids(*inventories_.vscode));
  return {};
}

Status Run::choose_timestamp(const std::optional<std::string>& resume_timestamp) {
  if (!resume_timestamp) {
    timestamp_ = timefmt::backup_timestamp(start_);
  } else {
    const std::string& ts = *resume_timestamp;
    // The text comes from the caller and is joined into a path below, so separators, ".." and
    // anything that is not a backup timestamp are refused first.
    if (ts.empty() || ts.find('/') != std::string::npos || ts.find("..") != std::string::npos ||
        !restore::validate_component(ts) || !timefmt::is_backup_timestamp(ts))
      return fail_text("Ungültiger Resume-Timestamp");
    const std::string folder = paths::join(root_, "data/" + ts);
    struct stat st {};
    // lstat has to come before stat, which would follow the link and report the folder behind it.
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail_text(link_refused(folder));
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail_text(fmt::format("Resume-Ziel existiert nicht: {}", ts));
    if (load_backup_metadata(paths::join(folder, "metadata.json")))
      return fail_text("Dieses Backup ist bereits abgeschlossen");
    journal_ = load_resume_entries(folder);
    log(fmt::format("♻️  Resume-Modus: {} bereits gesicherte Einträge aus {}", journal_.size(), ts));
    timestamp_ = ts;
    resumed_ = true;
  }
  // For a new backup these are only names so far; create_records makes the folders.
  data_dir_ = paths::join(root_, "data/" + timestamp_);
  inventory_dir_ = paths::join(root_, "inventories/" + timestamp_);
  if (resumed_) {
    // The lock must come before the sweep, which would otherwise remove the staging folders of a
    // run still working in this backup. A new backup has no folder to lock yet, so create_records
    // takes its lock.
    TRY_VOID(hold_data_folder());
    sweep_backup_folder(data_dir_, inventory_dir_);
  }
  return {};
}

Status Run::scan_and_plan() {
  progress(1, "Scanne Quellverzeichnisse...");
  if (incremental_) {
    // Without a readable previous backup base_ stays empty, and every source not covered by the
    // journal is built anew.
    if (auto base = load_previous_backup(root_))
      base_ = Base{std::move(base->first), std::move(base->second)};
  }
  const uint64_t n = sources_.size();
  std::vector<capacity::SourceSpace> spaces;
  uint64_t total_bytes = 0;
  uint64_t new_bytes = 0;
  for (uint64_t i = 0; i < n; ++i) {
    Source& source = sources_[i];
    const std::string frozen = TRY(frozen_->get(source.path));
    // Scanning moves the bar from 1 to 6. With four sources the integer division gives 2, 3, 4 and
    // 6.
    progress(1 + ((i + 1) * 5) / n, fmt::format("Scanne {} ({}/{})", source.text, i + 1, n));
    if (!plain_frozen_path(frozen))
      return fail_text(fmt::format("Ungültiger Backup-Quellpfad: {}", source.text));
    TRY_VOID(validate_source_target(frozen, target_));
    // The base archive's digest and its saved manifest are read while the source is scanned.
    std::optional<StoredVersionAhead> stored;
    if (base_)
      if (const BackupItem* previous = base_item(*base_, source)) {
        source.base_check =
            std::make_unique<restore::VerifyAhead>(paths::join(root_, "data/" + base_->timestamp), *previous);
        stored.emplace(paths::join(root_, "inventories/" + base_->timestamp), source.archive);
      }
    // The run's own snapshot is read again by the archive step and the scan after it; the pages of its
    // large files are not kept for those.
    auto manifest =
        snapshot_with_phase(frozen, "Quelldateien lesen und prüfen", source.path, nullptr,
                            frozen_->own_snapshot(source.path) ? CachedPages::KeepSmall : CachedPages::Keep);
    if (!manifest) return fail_text(std::move(manifest.error().message));
    const uint64_t bytes = capacity::total_size(*manifest);
    bool reusable = false;
    bool same_version = false;
    if (base_) {
      // Without a base item for this source there is no saved manifest to compare, and the source
      // counts as changed.
      same_version = stored && stored->matches(*manifest);
      // An unchanged source saves space only where the target can hard-link. Elsewhere its archive
      // will be copied, so it is planned like a new one although same_version stays true and the
      // archive is still reused.
      if (same_version &&
          ::access(paths::join(root_, "data/" + base_->timestamp + "/" + source.archive).c_str(), F_OK) == 0)
        reusable = checked_.hard_links;
    }
    source.same_version = same_version;
    // A changed source gets a new archive: the base archive is not read any further.
    if (!same_version) source.base_check.reset();
    // An archive from the interrupted run already lies in the data folder, so it needs no new room
    // even without hard links. This is only the estimate; archive_source checks the digest before
    // it accepts the archive.
    if (auto item = resume_candidate(inventory_dir_, source.text, source.archive, *manifest, journal_);
        item && is_regular_file(paths::join(data_dir_, item->archive)))
      reusable = true;
    const uint64_t estimate = reusable ? 0 : capacity::estimate_new_bytes(*manifest);
    // Exactly one entry per source, in the order of sources_, because loop_and_publish uses the
    // indexes in plan_.order to address sources_. A reusable source has estimate 0 but still asks
    // for the workspace.
    spaces.push_back({estimate, capacity::kWorkspaceBytes});
    source.manifest = std::move(*manifest);
    total_bytes = saturating_add(total_bytes, bytes);
    if (!reusable) new_bytes = saturating_add(new_bytes, bytes);
  }
  plan_ = capacity::plan(spaces);
  // When all sources together hold no bytes, both the read-back workspace check and the check for
  // free space are skipped.
  if (total_bytes > 0) {
    const double free = get_free_space_gb(target_);
    TRY_VOID(readback_space_preflight());
    log(fmt::format(
        "Speicherplatzprüfung: {:.2f} GiB frei, ~{} GiB neu/geändert (Spitzenbedarf inklusive Teilprüfung "
        "und Reserve: {} GiB)",
        free, gib(new_bytes), gib(plan_.required_bytes)));
    if (auto ok = capacity::require_space(free, plan_, new_bytes); !ok) {
      log("❌ " + ok.error());
      progress(0, "Insufficient disk space");
      return ok;
    }
  }
  return {};
}

Status Run::create_records() {
  std::error_code ec;
  const std::string data = paths::join(root_, "data");
  // create_directories also returns false for a folder that already exists, so only a false result
  // together with an error code is a failure.
  if (!std::filesystem::create_directories(data, ec) && ec)
    return fail_text(IoError::from_errno(ec.value()).text);
  // A plain mkdir fails on an existing folder, so a timestamp already in use is refused instead of
  // mixing two backups in one folder.
  if (!resumed_ && ::mkdir(data_dir_.c_str(), 0777) != 0)
    return fail_text(
        fmt::format("Cannot create a new backup (timestamp already used?): {}", IoError::last().text));
  // Taken right after the mkdir, so that another run's sweep_target finds the folder in use while
  // it has no journal yet.
  if (!resumed_) TRY_VOID(hold_data_folder());
  if (!std::filesystem::create_directories(inventory_dir_, ec) && ec)
    return fail_text(IoError::from_errno(ec.value()).text);
  // Also rewritten on resume, since the sources were frozen again for this run.
  TRY_VOID(atomic_write(paths::join(data_dir_, "source-snapshots.json"), json::pretty(frozen_->report())));
  // From here on sweep_target leaves the folder alone and the backup can be resumed. A resumed run
  // must skip this write: it would empty the journal that lists its finished archives.
  if (!resumed_) TRY_VOID(atomic_write(paths::join(data_dir_, kResumeJournalName), ""));
  log(fmt::format("=== Backup started: {} ===", start_text_));
  progress(1, "Initialisiere Backup...");
  log("AppleArchive mit LZFSE: Bei genügend freiem RAM werden 128-MiB-Teile vollständig im Arbeitsspeicher "
      "erstellt "
      "und zurückgelesen. Sonst werden Teile bis 1 GiB über den temporären Arbeitsbereich der internen SSD "
      "geprüft "
      "(5 GiB frei erforderlich).");
  const auto apps = get_manual_apps();
  std::string names;
  for (size_t i = 0; i < apps.size(); ++i) names += (i ? "\n" : "") + apps[i];
  TRY_VOID(atomic_write(paths::join(inventory_dir_, kManualAppsFile), names));
  if (resumed_)
    log(fmt::format(
        "Fortsetzung: {} vorhandene Archive werden mit dem aktuellen Snapshot und ihrer Prüfsumme "
        "verglichen; veränderte Quellen werden neu gesichert.",
        journal_.size()));
  if (base_)
    log(fmt::format("🔁 Inkrementeller Modus aktiv (Basis: {})", base_->timestamp));
  else if (incremental_)
    log("🔁 Inkrementeller Modus aktiv (kein Basis-Backup gefunden — Vollbackup)");
  log("Speicherplanung: Große Quellen zuerst; auch große Einzeldateien werden aufgeteilt. Der "
      "Rücklese-Arbeitsbereich "
      "bleibt unabhängig von der Quellgröße begrenzt.");
  return {};
}

// Clears the global flag, since the next run in this process would otherwise stop at its first
// check. It returns an error, so callers can pass its result straight on.
Status Run::cancelled_run() {
  log("⚠️ Backup cancelled!");
  progress(0, "Backup cancelled");
  BACKUP_CANCELLED = false;
  return fail_text("Backup was cancelled");
}

// Gets the archive of one source in one of three ways: the resumed archive, the base backup's
// archive, or a new build. The first two return as soon as they succeed; a base archive that
// cannot be taken over falls through to the build. done counts from 1.
Status Run::archive_source(Source& source, uint64_t done) {
  const uint64_t n = sources_.size();
  TRY_VOID(check_target());
  if (BACKUP_CANCELLED) return cancelled_run();
  const std::string frozen = TRY(frozen_->get(source.path));
  struct stat st {};
  if (::lstat(frozen.c_str(), &st) != 0)
    return fail_text(fmt::format("{}: {}", shown(frozen), IoError::last().text));
  const std::string name = shown(paths::file_name(frozen).value_or("backup"));
  const std::string archive_path = paths::join(data_dir_, source.archive);
  log(fmt::format("Archiving {} ...", source.text));
  // Archiving moves the bar from 15 to 75. With four sources it shows 30, 45, 60 and 75.
  progress(15 + (done * 60) / n, fmt::format("Archiving {}...", name));
  if (!source.manifest) return fail_text("Quellmanifest fehlt");
  // Moved into a local so that the entries are freed when this source is finished, not at the end
  // of the run; manifests of large sources take much memory.
  const std::vector<ManifestEntry> manifest = std::move(*source.manifest);
  source.manifest.reset();
  // As a local, a check still running ahead ends with this function on every path, including the
  // resume path that does not need it.
  const std::unique_ptr<restore::VerifyAhead> base_check = std::move(source.base_check);
  const uint64_t source_bytes = capacity::total_size(manifest);

  // Callers save the manifest before they call this: a resume accepts a journal entry only with a
  // fitting saved manifest. The item joins items_ only after the journal has it.
  auto keep = [&](BackupItem item) -> Status {
    TRY_VOID(append_resume_entry(data_dir_, item));
    items_.push_back(std::move(item));
    return {};
  };

  if (auto resumed = TRY(
          verified_resume_item(data_dir_, inventory_dir_, source.text, source.archive, manifest, journal_))) {
    TRY_VOID(save_manifest(inventory_dir_, source.archive, manifest));
    log(fmt::format("✅ Fortgesetzt: {} unverändert, bereits rückgelesenes Archiv mit SHA-256 bestätigt",
                    source.text));
    return keep(std::move(*resumed));
  }

  if (base_) {
    const std::string base_data = paths::join(root_, "data/" + base_->timestamp);
    const BackupItem* previous = base_item(*base_, source);
    // The base archive's digest has to match before its bytes are taken over. The check started
    // during the scan gives the answer if there is one; otherwise the archive is verified now. A
    // failed check leads to a new build, not to an error.
    if (source.same_version && previous &&
        (base_check ? base_check->take() : restore::verify_item(base_data, *previous))) {
      // Three outcomes: an error when neither link nor copy worked, true for a copy, false for a
      // hard link. The tests of "copied" below ask whether the reuse succeeded; "*copied" asks
      // which way it went.
      auto copied = reuse_archive(paths::join(base_data, source.archive), archive_path);
      // Hash and archive size come from the base item because the archive's bytes are the same;
      // the source size is that of this run's scan.
      const BackupItem item{source.text, source.archive, previous->hash, previous->archive_size_bytes,
                            source_bytes};
      // The source's scan again and the final check's digest of the archive run while the archive is
      // checked.
      std::optional<UnchangedAhead> unchanged;
      std::unique_ptr<restore::VerifyAhead> final_check;
      // Both readers start only once the archive is in place, as the digest ahead reads it from
      // data_dir_.
      if (copied) {
        unchanged.emplace(frozen, manifest, frozen_->own_snapshot(source.path));
        final_check = std::make_unique<restore::VerifyAhead>(data_dir_, item);
      }
      // A base archive whose root is not the source's name (one of a volume's root, named after the view
      // folder of its run) is not taken over either.
      Status matches = copied ? verify_archive_source(archive_path, name, manifest) : Status{};
      // On failure the rescan and the digest ahead end with this block, before the archive is built anew.
      if (copied && !matches) ::unlink(archive_path.c_str());
      // Either failure continues with the new build after this block. The unlink above removes
      // only this backup's name for a hard-linked archive; the base backup keeps its own.
      if (!copied || !matches) {
        log(fmt::format("⚠️  Archiv-Wiederverwendung fehlgeschlagen für {} – erstelle neu",
                        source.text));
      } else {
        // Handed on so that finish_frozen_backup can use the digest already being computed instead
        // of reading the archive again.
        final_checks_[source.archive] = std::move(final_check);
        // A source that changed during the run ends the backup here. It does not fall through to a
        // new build, which would start from the same outdated manifest.
        TRY_VOID(unchanged->take());
        log(fmt::format("⏭️  Keine Änderungen in {} – Archiv übernommen aus {}", source.text,
                        base_->timestamp));
        TRY_VOID(save_manifest(inventory_dir_, source.archive, manifest));
        // A false value means the archive was hard-linked and shares its storage with the base
        // backup.
        if (!*copied) reused_bytes_ = saturating_add(reused_bytes_, previous->archive_size_bytes);
        return keep(item);
      }
    }
  }

  TRY_VOID(create_verified_archive_from_snapshot(frozen, archive_path, manifest,
                                                 frozen_->own_snapshot(source.path)));
  // Building can take long, so the target is checked again before the result is measured and
  // recorded.
  TRY_VOID(check_target());
  // The archive is already published under its final name but not in the journal, so it is removed
  // before the run ends.
  if (BACKUP_CANCELLED) {
    ::unlink(archive_path.c_str());
    return cancelled_run();
  }
  uint64_t size = 0;
  if (::stat(archive_path.c_str(), &st) == 0) size = static_cast<uint64_t>(st.st_size);
  const std::string hash = TRY(hash_file(archive_path));
  TRY_VOID(save_manifest(inventory_dir_, source.archive, manifest));
  return keep({source.text, source.archive, hash, size, source_bytes});
}

// Puts the installer beside the backups where one can be found. It returns nothing and a failure
// is only logged, as the backup is already complete when this runs.
void Run::copy_installer_image() const {
  const std::string destination = paths::join(root_, "Tessary.dmg");
  std::vector<std::string> candidates;
  std::error_code ec;
  // Two parents up from the program lead to the bundle's contents: "/x/Contents/MacOS/app" gives
  // "/x/Contents", and the image is looked for in its Resources folder. Where the link cannot be
  // read, only the fixed path below remains.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto contents = paths::parent(exe.string());
    if (contents) contents = paths::parent(*contents);
    if (contents && !contents->empty()) candidates.push_back(paths::join(*contents, "Resources/Tessary.dmg"));
  }
  candidates.emplace_back("/Applications/Tessary.app/Contents/Resources/Tessary.dmg");
  for (const auto& candidate : candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    // A candidate that exists but cannot be copied is passed over for the next one.
    if (throttle::copy_file(candidate, destination)) {
      log(fmt::format("✅ App installer copied: {}", shown(candidate)));
      return;
    }
  }
  log("ℹ️ App installer (DMG) not found");
}

Result<BackupMetadata> Run::loop_and_publish() {
  uint64_t done = 0;
  // The first failing source ends the loop. Archives finished before it stay in the journal for a
  // resume.
  for (size_t index : plan_.order) TRY_VOID(archive_source(sources_[index], ++done));

  TRY_VOID(check_target());
  ExtraItemsRun extra;
  extra.window = window_;
  extra.target = target_;
  extra.data_dir = data_dir_;
  extra.inventory_dir = inventory_dir_;
  extra.inventories = inventories_;
  extra.homebrew_cache = config_.backup_homebrew_cache;
  extra.homebrew_cache_path = homebrew_cache_;
  extra.safari = config_.backup_safari_settings;
  extra.safari_paths = safari_paths_;
  // The callback refers to this Run's frozen_, so extra must not outlive the Run.
  extra.frozen = [this](std::string_view p) { return frozen_->get(p); };
  // Appends to items_, so it has to run before the metadata copies the list and sums up the sizes.
  TRY_VOID(add_extra_items(extra, items_));

  log("Abschlussprüfung: Archive und Prüfsummen werden erneut geprüft …");
  // Taken before the final checks because the metadata they publish already contains it; the
  // recorded duration therefore leaves those checks out.
  const auto end = wall_now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(end - start_).count();
  // The wall clock can be set back during a run; a negative span is recorded as 0.
  const uint64_t duration = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
  const std::string end_text = timefmt::local(end, timefmt::kGermanDateTime);

  BackupMetadata metadata;
  metadata.profile_id = config_.profile_id;
  metadata.profile_name = config_.profile_name;
  metadata.timestamp = timestamp_;
  metadata.items = items_;
  metadata.hash_algorithm = "sha256";
  uint64_t archive_bytes = 0;
  for (const auto& item : items_) {
    metadata.total_source_size_bytes =
        saturating_add(metadata.total_source_size_bytes, item.source_size_bytes);
    archive_bytes = saturating_add(archive_bytes, item.archive_size_bytes);
  }
  metadata.start_time = start_text_;
  metadata.end_time = end_text;
  metadata.duration_seconds = duration;
  metadata.incremental_stats_version = 1;
  // With 10 GiB of archives, 4 GiB of them hard-linked, 6 GiB are new. The comparison keeps the
  // unsigned subtraction from wrapping.
  metadata.new_archive_size_bytes = archive_bytes > reused_bytes_ ? archive_bytes - reused_bytes_ : 0;
  metadata.reused_archive_size_bytes = reused_bytes_;

  TRY_VOID(check_target());
  TRY_VOID(finish_frozen_backup(data_dir_, metadata, &final_checks_));
  // Must follow the writing of metadata.json: if the resume state went first, a run killed in
  // between would be neither complete nor resumable.
  clear_resume_state(data_dir_);
  sweep_backup_folder(data_dir_, inventory_dir_);
  copy_installer_image();
  TRY_VOID(check_target());
  // A failure here is only logged, since metadata.json already makes the backup complete.
  // load_previous_backup finds its base through this record, so the next incremental run may then
  // compare with an older backup.
  if (auto ok = write_latest(root_, timefmt::rfc3339_local(end), timestamp_); !ok)
    log(fmt::format("Backup vollständig; Aktualisierung der Latest-Verknüpfung fehlgeschlagen: {}",
                    ok.error()));
  log(fmt::format("=== Backup finished: {} (Duration: {}) ===", end_text, duration_text(duration)));
  progress(100, "Backup completed.");
  return metadata;
}

Result<BackupMetadata> Run::go(const std::vector<std::string>& directories, std::optional<bool> incremental,
                               const std::optional<std::string>& resume_timestamp,
                               const std::string& profile_id) {
  // Archive names are derived from the text, so two equal entries would claim the same archive.
  // Only identical spellings are caught here: "~/a" and its expanded form count as different.
  std::set<std::string_view> seen;
  for (const auto& d : directories)
    if (!seen.insert(d).second) return fail_text(fmt::format("Duplicate backup source: {}", d));
  incremental_ = incremental.value_or(true);
  start_ = wall_now();
  start_text_ = timefmt::local(start_, timefmt::kGermanDateTime);
  progress(0, "Backup wird vorbereitet...");
  log("Starte Backup-Vorbereitung...");
  if (!paths::is_absolute(target_))
    return fail_text("Backup-Ziel muss ein vorhandenes absolutes Verzeichnis sein");
  struct stat st {};
  if (::stat(target_.c_str(), &st) != 0)
    return fail_text(fmt::format("Backup-Ziel nicht erreichbar: {}", IoError::last().text));
  if (!S_ISDIR(st.st_mode)) return fail_text("Backup-Ziel muss ein vorhandenes absolutes Verzeichnis sein");

  TRY_VOID(prepare_sources(directories));
  TRY_VOID(capture_inventories());
  // One call for the whole list; the scan, the archiving and the extra items then all read from
  // this state.
  frozen_ = TRY(frozen_sources::FrozenSources::capture(freeze_list_));
  std::vector<std::string> frozen_texts;
  for (const auto& p : freeze_list_) frozen_texts.push_back(shown(TRY(frozen_->get(p))));
  // Access is tested on the frozen paths. freeze_list_ goes along in the same order, so each
  // frozen path has its original at the same index.
  TRY_VOID(validate_source_access(frozen_texts, home_, freeze_list_));
  log(fmt::format(
      "Konsistenter Dateistand: {}. Geöffnete und weiter bearbeitete Originaldateien beeinflussen dieses "
      "Backup nicht.",
      frozen_->snapshot()));
  TRY_VOID(check_target());
  root_ = TRY(profile_root(target_, profile_id));
  // Refuses a link in place of the backup folders before anything below them is swept.
  TRY_VOID(ensure_profile_manifest(root_, config_));
  sweep_target();
  TRY_VOID(choose_timestamp(resume_timestamp));
  // Comes before create_records, so a new backup that fails in the scan or for lack of space
  // leaves no folder behind.
  TRY_VOID(scan_and_plan());
  TRY_VOID(create_records());
  return loop_and_publish();
}

}  // namespace

Result<BackupMetadata> create_backup_impl(const std::string& target,
                                          const std::vector<std::string>& directories,
                                          const WindowHandle& window, std::optional<bool> incremental,
                                          const std::optional<std::string>& resume_timestamp,
                                          const std::string& profile_id) {
  const BackupConfig config = TRY(load_config());
  // The caller names the profile it meant; if another one has become active since, the run would
  // use the wrong settings.
  if (config.profile_id != profile_id)
    return fail_text("Aktives Backup-Profil wurde geändert; bitte erneut starten");
  const auto checked = TRY(target_mount::check_backup_target(target, config));
  const auto operation =
      TRY(restore::OperationGuard::acquire_with_backup_mode(config.keep_session_unlocked_during_backup));
  // This and the other guards must stay named locals: they are released at the end of the
  // function. The Run is declared after them and so is destroyed first, ending its background
  // checks and its folder lock while the guards still hold.
  const auto reporting = BackupProgress::attach(window);
  const auto throttle = TRY(throttle::activate(throttle_settings(config), target));
  if (auto text = throttle::describe()) log_line(window, "🌡️ " + *text);
  for (const auto& line : target_mount::target_lines(checked)) log_line(window, line);
  Run run(window, config, checked, target);
  auto result = run.go(directories, incremental, resume_timestamp, profile_id);
  // A step that failed because the target went away (a lazy unmount shows as a full disk, a missing
  // folder, an I/O error) answers what happened to the target.
  if (!result)
    if (auto still = checked.guard.check(); !still) return std::unexpected(std::move(still.error()));
  return result;
}

// Empty when no latest backup is recorded or its metadata cannot be loaded; it does not go on to
// search for an older backup.
std::optional<std::pair<std::string, BackupMetadata>> load_previous_backup(const std::string& root) {
  auto latest = read_latest(root);
  if (!latest) return std::nullopt;
  auto metadata = load_backup_metadata(paths::join(root, "data/" + *latest + "/metadata.json"));
  if (!metadata) return std::nullopt;
  return std::pair{std::move(*latest), std::move(*metadata)};
}

// Leading units that are zero are left out, later ones are kept: 59 gives "59s", 125 gives "2m
// 5s", 3600 gives "1h 0m 0s".
std::string duration_text(uint64_t seconds) {
  const uint64_t h = seconds / 3600;
  const uint64_t m = (seconds % 3600) / 60;
  const uint64_t s = seconds % 60;
  if (seconds < 60) return fmt::format("{}s", s);
  if (seconds < 3600) return fmt::format("{}m {}s", m, s);
  return fmt::format("{}h {}m {}s", h, m, s);
}

// Keeps the clock it replaces, so scopes can nest as long as they end in reverse order. An empty
// function brings back the system clock for the length of the scope.
ScopedRunClock::ScopedRunClock(std::function<timefmt::SystemTime()> now) {
  std::lock_guard lock(clock_mutex);
  previous_ = std::exchange(run_clock, std::move(now));
}

ScopedRunClock::~ScopedRunClock() {
  std::lock_guard lock(clock_mutex);
  run_clock = std::move(previous_);
}

}  // namespace tessary::backup
