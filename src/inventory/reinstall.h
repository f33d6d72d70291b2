// Reinstall from inventories: App Store applications (batches of 4 threads), Homebrew entries one at a
// time with the other Brewfile kinds in one Bundle run, VS Code extensions (batches of 6 threads).
// Each returns how many installations succeeded; single failures are collected and the call then
// fails with one summary text of the counts and the joined failures. With the cancel flags set, no
// further installer is started: each remaining one is recorded as "Vorgang abgebrochen".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "inventory/parsers.h"
#include "services/window.h"

namespace tessary {

// The ids of <backup_dir>/<archive> ("mas_apps.txt") not yet installed, with `mas install`. The
// overwrite flag has no effect. window may be null.
[[nodiscard]] Result<uint64_t> restore_mas_apps(const std::string& backup_dir, const std::string& archive,
                                                bool overwrite, const WindowHandle& window);

// The entries of <backup_dir>/<archive> ("homebrew_packages.txt") through install_brew_entries.
[[nodiscard]] Result<uint64_t> restore_homebrew_packages(const std::string& backup_dir,
                                                         const std::string& archive, bool overwrite,
                                                         const WindowHandle& window);

// The extensions of <backup_dir>/<archive> ("vscode_extensions.txt") through install_extensions.
[[nodiscard]] Result<uint64_t> restore_vscode_extensions(const std::string& backup_dir,
                                                         const std::string& archive, bool overwrite);

namespace restore {

// Taps, then probe and (re)install of formulae and casks, in entry order; the other kinds in one
// `brew bundle install` run at the end. Output lines go to window as "restore-log" with "🍺 ".
[[nodiscard]] Result<uint64_t> install_brew_entries(const std::string& brew,
                                                    const std::vector<BrewEntry>& entries, bool overwrite,
                                                    const WindowHandle& window);

// `code --install-extension <id>` (with --force when force is set), six at a time.
[[nodiscard]] Result<uint64_t> install_extensions(const std::string& code,
                                                  const std::vector<std::string>& ids, bool force);

}  // namespace restore

}  // namespace tessary
