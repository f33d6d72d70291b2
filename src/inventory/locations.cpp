/*
 * Holds one process-wide override behind a mutex; without one, the platform's built-in places
 * apply.
 */
#include "inventory/locations.h"

#include <mutex>

namespace tessary::inventory {

namespace {

std::mutex places_mutex;
std::optional<Locations> current;

}  // namespace

Locations Locations::platform() {
  Locations places;
  places.homebrew_bins = {"/opt/homebrew/bin", "/usr/local/bin"};
  places.vscode_commands = {"/Applications/Visual Studio Code.app/Contents/Resources/app/bin/code",
                            "/usr/local/bin/code", "/opt/homebrew/bin/code"};
#if defined(__APPLE__)
  places.application_folders = {"/Applications"};
  places.users_root = "/Users";
#else
  places.homebrew_bins.emplace_back("/home/linuxbrew/.linuxbrew/bin");
  places.users_root = "/home";
#endif
  return places;
}

// Returns a copy made under the lock, so callers can go on using it after an override changes.
Locations locations() {
  std::lock_guard lock(places_mutex);
  return current ? *current : Locations::platform();
}

ScopedLocations::ScopedLocations(Locations places) {
  std::lock_guard lock(places_mutex);
  previous_ = std::move(current);
  current = std::move(places);
}

// Each destructor restores what its constructor found, so nested overrides must end in reverse
// order of creation.
ScopedLocations::~ScopedLocations() {
  std::lock_guard lock(places_mutex);
  current = std::move(previous_);
}

}  // namespace tessary::inventory
