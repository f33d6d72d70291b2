/*
 * Adds the items that are not selected sources to a backup: inventory texts, the Homebrew cache
 * and the Safari settings. Each one is packed as an .aarset archive in the data folder and then
 * handed to record, which hashes it, enters it in the resume journal and appends it to items. The
 * first error ends the step; items recorded before it stay recorded. An item that is not wanted,
 * or an inventory without text, is passed over.
 */
#include "backup/extra_items.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>

#include "archive/archive_digest.h"
#include "archive/scanner.h"
#include "backup/archive_step.h"
#include "backup/capacity.h"
#include "backup/run_events.h"
#include "backup/source_validation.h"
#include "common/path.h"
#include "common/text.h"
#include "inventory/collectors.h"
#include "inventory/parsers.h"
#include "platform/tool_path.h"
#include "services/durable.h"
#include "services/path_checks.h"
#include "services/private_dir.h"
#include "services/process.h"
#include "services/protected_tree.h"
#include "store/resume_journal.h"

namespace tessary::backup {

namespace {

// Applies to each copied path separately: three Safari paths may take up to three hours together.
constexpr std::chrono::seconds kCopyTimeout{3600};

using text::shown;

std::optional<uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::string megabytes(uint64_t bytes) {
  // 1572864 bytes give "1.5".
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0);
}

// Hashes the archive, records it in the journal and adds it to items.
Status record(const ExtraItemsRun& run, std::vector<BackupItem>& items, std::string name, uint64_t size,
              uint64_t source_bytes) {
  const std::string archive = name + ".aarset";
  // Reads the archive back from disk, so it must be complete before record is called.
  const std::string hash = TRY(hash_file(paths::join(run.data_dir, archive)));
  BackupItem item{std::move(name), archive, hash, size, source_bytes};
  // The journal comes first: if the append fails, items stays unchanged. It also has to read item
  // before the next line moves it away.
  TRY_VOID(append_resume_entry(run.data_dir, item));
  items.push_back(std::move(item));
  return {};
}

struct Inventory {
  const char* item;
  std::string_view file;
  // Points into the run's inventories, so the run must outlive this entry.
  const std::optional<std::string>* text;
};

Status add_inventory(const ExtraItemsRun& run, std::vector<BackupItem>& items, const Inventory& inv) {
  // The caller must have checked that the text is present; dereferencing an empty optional is
  // undefined.
  const std::string& text = **inv.text;
  const std::string item = inv.item;
  if (item == "mas-apps") {
    // The parsed ids are dropped. The call is made for its error, which stops the item before a
    // file is written.
    TRY(restore::mas_ids(text));
  } else if (item == "homebrew-packages") {
    TRY(restore::brew_entries(text));
    // The Homebrew text is written twice, here and below under inv.file; the archive is built from
    // the second file.
    TRY_VOID(atomic_write(paths::join(run.inventory_dir, kBrewfileFile), text));
  } else {
    // Every other item name ends up here, so a new kind of inventory needs its own branch above.
    TRY(restore::extension_ids(text));
  }
  const std::string file = paths::join(run.inventory_dir, inv.file);
  TRY_VOID(atomic_write(file, text));
  const std::string archive = paths::join(run.data_dir, item + ".aarset");
  TRY_VOID(create_file_archive(file, inv.file, archive));
  struct stat st {};
  if (::stat(archive.c_str(), &st) != 0) return fail_text(IoError::last().text);
  return record(run, items, item, static_cast<uint64_t>(st.st_size), text.size());
}

Status add_homebrew_cache(const ExtraItemsRun& run, std::vector<BackupItem>& items) {
  log_line(run.window, "Checking Homebrew cache...");
  if (!run.homebrew_cache_path) {
    log_line(
        run.window,
        "⚠️ Kein lokaler Homebrew-Cache gefunden – übersprungen; Option bleibt für künftige Backups "
        "aktiv.");
    // A missing cache is a success without an item, unlike missing Safari data, which is an error.
    return {};
  }
  // The check, the scan and the archive all use this one path, so the recorded source size and the
  // archive describe the same tree.
  const std::string frozen = TRY(run.frozen(*run.homebrew_cache_path));
  TRY_VOID(validate_source_target(frozen, run.target));
  auto manifest = snapshot_with_phase(frozen, "Quelldateien lesen und prüfen");
  if (!manifest) return fail_text(std::move(manifest.error().message));
  const uint64_t bytes = capacity::total_size(*manifest);
  log_line(run.window, fmt::format("Archiving Homebrew cache ({} MB)...", megabytes(bytes)));
  const std::string archive = paths::join(run.data_dir, "homebrew-cache.aarset");
  TRY_VOID(create_verified_archive(frozen, archive));
  const uint64_t size = file_size(archive).value_or(0);
  TRY_VOID(record(run, items, "homebrew-cache", size, bytes));
  log_line(run.window, fmt::format("✅ Homebrew cache archived: {} MB", megabytes(size)));
  return {};
}

Status add_safari(const ExtraItemsRun& run, std::vector<BackupItem>& items) {
  log_line(run.window, "Backing up Safari settings...");
  std::vector<std::string> frozen;
  // All paths are resolved before the staging folder exists, so a failure here ends the item
  // before anything is copied.
  for (const auto& p : run.safari_paths) frozen.push_back(TRY(run.frozen(p)));
  const restore::PrivateDir temp = TRY(restore::PrivateDir::temp());
  const std::string staging = paths::join(temp.path(), "safari_backup");
  if (::mkdir(staging.c_str(), 0755) != 0) return fail_text(IoError::last().text);
  uint64_t copied = 0;
  for (const auto& path : frozen) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      const IoError e = IoError::last();
      // Only an absent path is skipped. Another error, such as a denied folder, ends the item,
      // because the backup would otherwise lack data without saying so.
      if (e.not_found()) continue;
      return fail_text(fmt::format("Safari {}: {}", shown(path), e.text));
    }
    // Only the last component names the copy, so paths ending in the same name would share one
    // destination.
    const std::string dest = paths::join(staging, paths::file_name(path).value_or("unknown"));
    const auto out = TRY(
        run_with_timeout(Command(platform::tool_path(platform::Tool::Ditto), {path, dest}), kCopyTimeout));
    TRY_VOID(restore::require_success("Safari backup copy", out));
    // Counts the copied top-level paths, not the files inside them; the closing log line shows
    // this number.
    ++copied;
  }
  // One path found is enough to build the item; with none the empty staging folder is not
  // archived.
  if (copied == 0) return fail_text("Safari-Sicherung ausgewählt, aber keine Safari-Daten gefunden");
  const std::string archive = paths::join(run.data_dir, "safari-settings.aarset");
  TRY_VOID(create_verified_archive(staging, archive));
  // Measures the staging folder, so the source size covers what was really copied and leaves out
  // skipped paths.
  auto manifest = snapshot_with_phase(staging, "Quelldateien lesen und prüfen");
  if (!manifest) return fail_text(std::move(manifest.error().message));
  TRY_VOID(
      record(run, items, "safari-settings", file_size(archive).value_or(0), capacity::total_size(*manifest)));
  log_line(run.window, fmt::format("✅ Safari settings archived: {} files/folders", copied));
  (void)remove_protected_tree(staging);
  return {};
}

}  // namespace

Status create_file_archive(const std::string& path, std::string_view name, const std::string& archive) {
  // An unfit name fails before the archive is begun.
  TRY_VOID(restore::validate_component(name));
  return create_verified_archive(path, archive);
}

Status add_extra_items(const ExtraItemsRun& run, std::vector<BackupItem>& items) {
  // This order is also the order in items and in the journal; the Homebrew cache and Safari
  // follow. The entries point to the run's texts instead of copying them.
  const Inventory inventories[] = {
      {"homebrew-packages", kHomebrewPackagesFile, &run.inventories.homebrew},
      {"mas-apps", kMasAppsFile, &run.inventories.mas},
      {"vscode-extensions", kVscodeExtensionsFile, &run.inventories.vscode},
  };
  for (const auto& inv : inventories)
    if (inv.text->has_value()) TRY_VOID(add_inventory(run, items, inv));
  if (run.homebrew_cache) TRY_VOID(add_homebrew_cache(run, items));
  if (run.safari) TRY_VOID(add_safari(run, items));
  return {};
}

}  // namespace tessary::backup
