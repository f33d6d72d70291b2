// Software inventories and source discovery: where the user's tools, applications and settings live,
// what software is installed (collectors), the checked inventory texts of a backup (parsers), the
// reinstall from them, the application-settings catalogue and the users' home folders.
//
// This header is the one seam for the places the module looks at: Homebrew's bin folders, the fixed
// locations of the VS Code command, the applications folders and the users root. Tests replace them
// with a ScopedLocations; the `which` program comes from platform::tool_path(Tool::Which). Lookups may
// run on any thread while an override is installed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tessary::inventory {

struct Locations {
  // Tried in order for `brew` and every command Homebrew installs.
  std::vector<std::string> homebrew_bins;
  // The fixed places of the VS Code command, in order.
  std::vector<std::string> vscode_commands;
  // Folders whose "*.app" entries are the installed applications.
  std::vector<std::string> application_folders;
  // The folder that holds the users' home folders.
  std::string users_root;

  // This platform's places.
  [[nodiscard]] static Locations platform();
};

// The places in force: the innermost ScopedLocations, else Locations::platform().
[[nodiscard]] Locations locations();

// Makes locations() answer its value for its lifetime, then puts the previous value back.
class ScopedLocations {
 public:
  explicit ScopedLocations(Locations places);
  ~ScopedLocations();
  ScopedLocations(const ScopedLocations&) = delete;
  ScopedLocations& operator=(const ScopedLocations&) = delete;

 private:
  std::optional<Locations> previous_;
};

}  // namespace tessary::inventory
