/*
 * Looks for command line tools first at known places on disk and only then by running `which`, so
 * a process is started only for a tool that is not at those places. The first match in list order
 * wins, and a failed check or run simply means not found. The brew and mas lookups are also
 * registered as the inventory tool probe during static initialisation.
 */
#include "inventory/tool_lookup.h"

#include <sys/stat.h>

#include "common/path.h"
#include "common/text.h"
#include "inventory/direct_run.h"
#include "inventory/locations.h"
#include "platform/tool_path.h"
#include "store/profiles.h"

namespace tessary {

namespace {

bool path_exists(const std::string& path) {
  struct stat st {};
  // c_str() ends at the first NUL, so a path holding one would be checked as a shorter, different
  // path.
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The trimmed output of `which name` when it ran, exited with 0 and printed more than white space.
std::optional<std::string> which(std::string_view name) {
  auto run = inventory::run_direct(Command(platform::tool_path(platform::Tool::Which), {std::string(name)}));
  if (!run || !run->status.success()) return std::nullopt;
  // `which` ends its output with a newline, which must not become part of the path.
  std::string_view found = text::trim(run->stdout_bytes);
  if (found.empty()) return std::nullopt;
  return std::string(found);
}

std::optional<std::string> homebrew_bin_command(std::string_view cmd) {
  for (const std::string& bin : inventory::locations().homebrew_bins) {
    std::string candidate = paths::join(bin, cmd);
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

InventoryTools installed_inventory_tools() {
  return {find_brew_path().has_value(), find_homebrew_command("mas").has_value()};
}

// The profile store's first-run defaults follow these lookups in every program that links them.
[[maybe_unused]] const bool g_probe_installed = (set_inventory_tool_probe(&installed_inventory_tools), true);

}  // namespace

std::optional<std::string> find_brew_path() {
  return find_homebrew_command("brew");
}

std::optional<std::string> find_homebrew_command(std::string_view cmd) {
  if (auto found = homebrew_bin_command(cmd)) return found;
  return which(cmd);
}

std::optional<std::string> find_vscode_command() {
  for (const std::string& candidate : inventory::locations().vscode_commands)
    if (path_exists(candidate)) return candidate;
  return which("code");
}

std::optional<std::string> find_vscode_command_for_reinstall() {
  // Stricter than find_vscode_command: a folder at one of these places is passed over here but
  // accepted there.
  for (const std::string& candidate : inventory::locations().vscode_commands)
    if (is_regular_file(candidate)) return candidate;
  return find_homebrew_command("code");
}

}  // namespace tessary
