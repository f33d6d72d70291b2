// The one table of the system tools the services run as child processes. On macOS the entries are the
// system's own paths; elsewhere they point at our stand-ins in the build's libexec/tessary/ folder, except
// for the tools the host has itself. Tests replace single entries with a ScopedToolOverride; nothing else
// chooses which program runs. Thread-safe: lookups may run on any thread while a test installs overrides.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::platform {

enum class Tool { Aa, Caffeinate, Defaults, Tmutil, MountApfs, Umount, Log, Ditto, Open, Which };

// The program to run for a tool: an absolute path, or for `open` on macOS the bare name (taken from the
// search path).
[[nodiscard]] std::string tool_path(Tool tool);

// The tool's own name ("aa", "mount_apfs", ...).
[[nodiscard]] std::string_view tool_name(Tool tool);

// Replaces one entry of the table for its lifetime and puts the previous entry back when it ends.
// Overrides nest: the innermost one wins.
class ScopedToolOverride {
 public:
  ScopedToolOverride(Tool tool, std::string path);
  ~ScopedToolOverride();
  ScopedToolOverride(const ScopedToolOverride&) = delete;
  ScopedToolOverride& operator=(const ScopedToolOverride&) = delete;

 private:
  Tool tool_;
  std::optional<std::string> previous_;
};

}  // namespace tessary::platform
