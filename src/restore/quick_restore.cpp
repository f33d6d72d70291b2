/*
 * Picks from one backup's metadata the items and packages that appear in fixed lists of essentials
 * and brings back just those. The file items go through restore_selected; the Homebrew entries are
 * read from the backup's inventory, filtered and installed here, followed by the editor
 * extensions. All parts add their texts to one RestoreResult, so the counts are computed last. One
 * pre-flight covers the complete choice before the first change.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "common/path.h"
#include "common/text.h"
#include "inventory/parsers.h"
#include "inventory/reinstall.h"
#include "inventory/tool_lookup.h"
#include "restore/restore.h"
#include "restore/restore_internal.h"
#include "services/operation_guard.h"

namespace tessary {

namespace restore {

namespace {

// Compared as whole relative paths, so ".config/git" needs its own entry even though ".config" is
// listed; an item recorded as "Documents/work" matches nothing.
constexpr std::array<std::string_view, 15> kEssentialItems = {
    ".zshrc",        ".zprofile", ".zsh_history", ".bashrc",    ".bash_profile",
    ".bash_history", ".ssh",      ".gnupg",       ".gitconfig", ".config/git",
    ".config",       "Documents", "Desktop",      "Pictures",   "Library/LaunchAgents",
};

constexpr std::array<std::string_view, 16> kEssentialFormulae = {
    "git",
    "vim",
    "python",
    "node",
    "curl",
    "wget",
    "htop",
    "tree",
    "jq",
    "ripgrep",
    "fd",
    "bat",
    "fzf",
    "zsh-autosuggestions",
    "zsh-syntax-highlighting",
    "tmux",
};

constexpr std::array<std::string_view, 7> kEssentialCasks = {
    "visual-studio-code", "iterm2", "google-chrome", "firefox", "1password", "rectangle", "alfred",
};

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The item's path relative to the home folder; none for "~", "~/" and paths outside home.
std::optional<std::string> home_relative(const std::string& path, const std::string& home) {
  // With home "/home/a", both "~/.ssh" and "/home/a/.ssh" come out as ".ssh", so one list serves
  // both ways of recording an item.
  if (path.starts_with("~/")) {
    if (path.size() == 2) return std::nullopt;
    return path.substr(2);
  }
  auto rel = paths::strip_prefix(path, home);
  if (!rel) return std::nullopt;
  return text::lossy_utf8(*rel);
}

// The pointer refers into metadata.items, so the metadata must outlive it and its items must not
// be changed meanwhile.
const BackupItem* find_item(const BackupMetadata& metadata, std::string_view path) {
  for (const auto& item : metadata.items)
    if (item.path == path) return &item;
  return nullptr;
}

}  // namespace

Result<RestoreResult> quick_restore(const std::string& backup_dir, const std::string& home,
                                    WindowHandle window) {
  auto metadata = TRY(load_backup_metadata(metadata_path(backup_dir)));
  std::vector<std::string> selection;
  for (const auto& item : metadata.items) {
    auto rel = home_relative(item.path, home);
    if (rel && listed(kEssentialItems, *rel)) selection.push_back(item.path);
  }
  const BackupItem* brew = find_item(metadata, "homebrew-packages");
  const BackupItem* code = find_item(metadata, "vscode-extensions");
  // The file items alone would leave the two inventories unchecked until files had already been
  // merged. If the backup holds no essential at all, checks is empty and the pre-flight fails the
  // call.
  std::vector<std::string> checks = selection;
  if (brew) checks.push_back(brew->path);
  if (code) checks.push_back(code->path);
  TRY(preflight_restore(backup_dir, metadata, checks));

  RestoreResult result;
  // restore_selected rejects an empty selection, which would fail a backup that holds only
  // inventories.
  if (!selection.empty()) result = TRY(restore_selected(backup_dir, selection, false, home, window));

  if (brew) {
    auto text = TRY(read_inventory(paths::join(backup_dir, brew->archive), "homebrew_packages.txt"));
    auto entries = TRY(brew_entries(text));
    std::vector<BrewEntry> kept;
    for (auto& e : entries) {
      // Taps are kept whatever their name, while a name counts only within its own kind: a cask
      // called "git" is dropped.
      if (e.kind == "tap" || (e.kind == "brew" && listed(kEssentialFormulae, e.name)) ||
          (e.kind == "cask" && listed(kEssentialCasks, e.name)))
        kept.push_back(std::move(e));
    }
    if (kept.empty()) {
      // Homebrew is looked up only when something is left to install. From here on failures become
      // error texts, so the extensions still get their turn.
      result.skipped.push_back("homebrew-packages: no missing essentials");
    } else if (auto path = find_brew_path(); !path) {
      result.errors.push_back("Homebrew not installed");
    } else if (auto installed = install_brew_entries(*path, kept, false, window); !installed) {
      result.errors.push_back(installed.error());
    } else if (*installed == 0) {
      result.skipped.push_back("homebrew-packages: no missing essentials");
    } else {
      result.restored.push_back(fmt::format("homebrew-packages: {} essentials", *installed));
    }
  }
  if (code) {
    auto installed = restore_vscode_extensions(backup_dir, code->archive, false);
    if (installed)
      result.restored.push_back(fmt::format("vscode-extensions: {}", *installed));
    else
      result.errors.push_back(installed.error());
  }
  // restore_selected set the counts before the package and extension texts were added, so they are
  // set again.
  return finish(result);
}

}  // namespace restore

// The guard is a local taken first, so it is held until quick_restore has returned and a refused
// call reads nothing from the backup.
Result<RestoreResult> quick_restore_essentials_impl(const std::string& target_path,
                                                    const std::string& timestamp,
                                                    const std::string& profile_id, WindowHandle window) {
  auto guard = TRY(restore::OperationGuard::acquire_with_backup_mode(false));
  auto backup_dir = TRY(restore::profile_backup_dir(target_path, timestamp, profile_id));
  auto home = TRY(restore::home_folder());
  return restore::quick_restore(backup_dir, home, window);
}

}  // namespace tessary
