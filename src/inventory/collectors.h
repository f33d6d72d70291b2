// The inventory collectors: what Homebrew, the App Store tool and VS Code report as installed, and the
// applications installed by hand. Blocking, on the caller's thread; no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessary {

// File names of the inventory texts in a backup's inventory folder.
inline constexpr std::string_view kHomebrewPackagesFile = "homebrew_packages.txt";
inline constexpr std::string_view kBrewfileFile = "Brewfile";
inline constexpr std::string_view kMasAppsFile = "mas_apps.txt";
inline constexpr std::string_view kVscodeExtensionsFile = "vscode_extensions.txt";
inline constexpr std::string_view kManualAppsFile = "manual_apps.txt";

// The error of get_vscode_extensions that means VS Code is absent.
inline constexpr std::string_view kVscodeNotInstalled = "VS Code not installed";

// The raw output of `mas list` (60 s).
[[nodiscard]] Result<std::string> get_mas_apps();

// The Brewfile of `brew bundle dump --file=-` (120 s, HOMEBREW_NO_AUTO_UPDATE=1).
[[nodiscard]] Result<std::string> get_brew_packages();

// The identifiers of `code --list-extensions` (30 s), trimmed, empty lines dropped, in output order.
[[nodiscard]] Result<std::vector<std::string>> get_vscode_extensions();

// The applications that are neither Homebrew casks nor App Store applications; never fails.
[[nodiscard]] std::vector<std::string> get_manual_apps();

// The lines of a backup's manual_apps.txt that are not blank, unchanged.
[[nodiscard]] Result<std::vector<std::string>> get_manual_apps_from_backup(std::string_view target_path,
                                                                           std::string_view timestamp,
                                                                           std::string_view profile_id);

}  // namespace tessary
