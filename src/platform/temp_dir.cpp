/*
 * Works out the temporary folder afresh on each call, from the override slot or else the
 * environment, and trims trailing slashes: "/var/tmp//" gives "/var/tmp", while "/" keeps its one
 * character.
 */
#include "platform/temp_dir.h"

#include <cstdlib>

#include "platform/override_slot.h"

namespace tessary::platform {

namespace {

OverrideSlot<std::string> g_temp_override;

}  // namespace

std::string temp_dir() {
  std::string path;
  if (auto chosen = g_temp_override.get()) {
    path = std::move(*chosen);
  } else {
    const char* dir = std::getenv("TMPDIR");
    path = dir && *dir ? dir : "/tmp";
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

ScopedTempDir::ScopedTempDir(std::string path) : previous_(g_temp_override.exchange(std::move(path))) {}

ScopedTempDir::~ScopedTempDir() {
  g_temp_override.exchange(std::move(previous_));
}

}  // namespace tessary::platform
