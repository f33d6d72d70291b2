/*
 * Keeps the table in two layers: a fixed default per tool, chosen by platform at build time, and
 * an array of overrides behind table_mutex that tool_path() consults first. ScopedToolOverride
 * swaps an entry and keeps the old one, so scopes for the same tool must end innermost first.
 */
#include "platform/tool_path.h"

#include <array>
#include <mutex>

namespace tessary::platform {

namespace {

// Counts the enumerators, so Which has to stay the last one.
constexpr size_t kToolCount = static_cast<size_t>(Tool::Which) + 1;

// Indexed by the enumerator's value: the order here must be that of Tool.
constexpr std::array<std::string_view, kToolCount> kNames = {
    "aa", "caffeinate", "defaults", "tmutil", "mount_apfs", "umount", "log", "ditto", "open", "which"};

std::string default_path(Tool tool) {
#if defined(__APPLE__)
  switch (tool) {
    case Tool::Aa:
      return "/usr/bin/aa";
    case Tool::Caffeinate:
      return "/usr/bin/caffeinate";
    case Tool::Defaults:
      return "/usr/bin/defaults";
    case Tool::Tmutil:
      return "/usr/bin/tmutil";
    case Tool::MountApfs:
      return "/sbin/mount_apfs";
    case Tool::Umount:
      return "/sbin/umount";
    case Tool::Log:
      return "/usr/bin/log";
    case Tool::Ditto:
      return "/usr/bin/ditto";
    case Tool::Open:
      return "open";
    case Tool::Which:
      return "/usr/bin/which";
  }
  return {};
#else
  switch (tool) {
    case Tool::Umount:
      return "/usr/bin/umount";
    case Tool::Which:
      return "/usr/bin/which";
    default:
      return std::string(TESSARY_LIBEXEC_DIR) + "/" + std::string(kNames[static_cast<size_t>(tool)]);
  }
#endif
}

std::mutex table_mutex;
std::array<std::optional<std::string>, kToolCount> overrides;

}  // namespace

std::string_view tool_name(Tool tool) {
  return kNames[static_cast<size_t>(tool)];
}

std::string tool_path(Tool tool) {
  {
    std::lock_guard lock(table_mutex);
    // Copied out under the lock, since a reference could dangle once an override ends.
    if (const auto& o = overrides[static_cast<size_t>(tool)]) return *o;
  }
  return default_path(tool);
}

ScopedToolOverride::ScopedToolOverride(Tool tool, std::string path) : tool_(tool) {
  std::lock_guard lock(table_mutex);
  auto& slot = overrides[static_cast<size_t>(tool)];
  // An empty slot is kept as none, which brings the default back at the end.
  previous_ = std::move(slot);
  slot = std::move(path);
}

ScopedToolOverride::~ScopedToolOverride() {
  std::lock_guard lock(table_mutex);
  overrides[static_cast<size_t>(tool_)] = std::move(previous_);
}

}  // namespace tessary::platform
