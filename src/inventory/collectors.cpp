/*
 * Asks brew, mas and the VS Code command what is installed, and works out the manually installed
 * applications by removing cask and App Store matches from the application bundles found on disk.
 * The three tool collectors run under a time limit and report a missing tool or a failed exit as
 * an error. get_manual_apps() instead uses run_direct and treats a tool that cannot be run as an
 * empty list. get_manual_apps_from_backup() runs nothing and reads a stored list back.
 */
#include "inventory/collectors.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>

#include "common/file_read.h"
#include "common/path.h"
#include "common/text.h"
#include "inventory/direct_run.h"
#include "inventory/locations.h"
#include "inventory/parsers.h"
#include "inventory/tool_lookup.h"
#include "inventory/unicode_scan.h"
#include "services/path_checks.h"
#include "services/process.h"
#include "services/work_progress.h"
#include "store/layout.h"

namespace tessary {

namespace {

using std::chrono::seconds;

constexpr const char* kInventoryPhase = "Software-Inventar erfassen";
constexpr const char* kHomebrewInstallPage = "https://brew.sh";

Result<ChildOutput> run_collector(Command command, seconds limit) {
  return run_child(std::move(command), limit, nullptr, "", "", 1, {});
}

// The trimmed, non-empty lines of bytes decoded lossily.
std::vector<std::string> trimmed_lines(std::string_view bytes) {
  // The lines are views into this local string, so they must be copied into out before it goes
  // away.
  std::string decoded = text::lossy_utf8(bytes);
  std::vector<std::string> out;
  for (std::string_view line : restore::split_lines(decoded)) {
    std::string_view t = text::trim(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// The names of the "*.app" entries of the applications folders, without the extension, listing order.
std::vector<std::string> application_names() {
  std::vector<std::string> names;
  for (const std::string& folder : inventory::locations().application_folders) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    // A folder that cannot be opened contributes nothing. Where no application folders are
    // configured, the result is empty and get_manual_apps() stops early.
    if (!dir) continue;
    while (dirent* entry = ::readdir(dir.get())) {
      std::string_view name = entry->d_name;
      // "Foo.app" gives "Foo" and "a.b.app" gives "a.b", while ".app" and "Foo.APP" are skipped.
      size_t dot = name.rfind('.');
      // The extension is what follows the last dot, unless that dot begins the name.
      if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "app") continue;
      names.push_back(text::lossy_utf8(name.substr(0, dot)));
    }
  }
  return names;
}

// Lower-cased cask names of `brew list --cask`; blank ones are dropped, since they would match
// every application.
std::vector<std::string> cask_names() {
  std::vector<std::string> out;
  auto brew = find_brew_path();
  if (!brew) return out;
  auto run = inventory::run_direct(Command(*brew, {"list", "--cask"}));
  // The exit status is not consulted: whatever the tool printed is used, and only a failed start
  // or wait gives an empty list.
  if (!run) return out;
  for (const std::string& line : trimmed_lines(run->stdout_bytes)) out.push_back(text::to_lower(line));
  return out;
}

// Lower-cased App Store names of `mas list`: the second column up to its "(", without blank names.
std::vector<std::string> app_store_names() {
  std::vector<std::string> out;
  auto mas = find_homebrew_command("mas");
  if (!mas) return out;
  auto run = inventory::run_direct(Command(*mas, {"list"}));
  if (!run) return out;
  std::string decoded = text::lossy_utf8(run->stdout_bytes);
  for (std::string_view line : restore::split_lines(decoded)) {
    // For "123  Pages (13.1)" the first white space ends the id, the trimmed rest is "Pages
    // (13.1)", and cutting at the parenthesis leaves "pages" after lower-casing. Without a
    // parenthesis the whole rest is the name.
    inventory::Found ws = inventory::find_white_space(line);
    if (ws.offset == inventory::kNotFound) continue;
    std::string_view second = text::trim(line.substr(ws.offset + ws.length));
    std::string_view name = text::trim(second.substr(0, second.find('(')));
    if (!name.empty()) out.push_back(text::to_lower(name));
  }
  return out;
}

std::string replace_all(std::string s, char from, std::string_view to) {
  std::string out;
  for (char c : s) {
    if (c == from)
      out += to;
    else
      out += c;
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Both sides must already be lower-case. Cask names use dashes where applications have spaces, so
// "visual studio code" matches "visual-studio-code" through dashed, and "onlyoffice" matches
// "only-office" once the dashes are removed. One name containing the other is also enough, as with
// "iterm" and "iterm2".
bool is_cask(const std::string& a, const std::vector<std::string>& casks) {
  const std::string dashed = replace_all(a, ' ', "-");
  const std::string squeezed = replace_all(a, ' ', "");
  for (const std::string& c : casks) {
    if (contains(a, c) || contains(c, a) || dashed == c || squeezed == replace_all(c, '-', "")) return true;
  }
  return false;
}

// Containment in either direction lets an application "notes" match a longer store name such as
// "notes pro". Both sides must be lower-case here too.
bool is_app_store_app(const std::string& a, const std::vector<std::string>& names) {
  for (const std::string& m : names)
    if (a == m || contains(a, m) || contains(m, a)) return true;
  return false;
}

}  // namespace

Result<std::string> get_mas_apps() {
  // Held in a named local so that it lives until the function returns; a discarded temporary would
  // end with this statement.
  auto phase = work_progress::Phase::enter(kInventoryPhase);
  auto mas = find_homebrew_command("mas");
  if (!mas) return fail_text("mas not found. Install with: brew install mas");
  ChildOutput out = TRY(run_collector(Command(*mas, {"list"}), seconds(60)));
  if (!out.status.success()) return fail_text("mas not available");
  return text::lossy_utf8(out.stdout_bytes);
}

Result<std::string> get_brew_packages() {
  auto phase = work_progress::Phase::enter(kInventoryPhase);
  auto brew = find_brew_path();
  if (!brew)
    return fail_text(fmt::format("Homebrew not found. Please install Homebrew: {}", kHomebrewInstallPage));
  // "--file=-" makes brew write the Brewfile to standard output, where it is captured, instead of
  // to a file.
  Command command(*brew, {"bundle", "dump", "--file=-"});
  // Keeps brew from updating itself first, which could use up the time limit.
  command.set_env("HOMEBREW_NO_AUTO_UPDATE", "1");
  ChildOutput out = TRY(run_collector(std::move(command), seconds(120)));
  // The error is brew's own message from standard error.
  if (!out.status.success()) return fail_text(text::lossy_utf8(out.stderr_bytes));
  return text::lossy_utf8(out.stdout_bytes);
}

Result<std::vector<std::string>> get_vscode_extensions() {
  auto phase = work_progress::Phase::enter(kInventoryPhase);
  auto code = find_vscode_command();
  // Callers can tell an absent VS Code from a failed listing by this exact text, so it comes from
  // the shared constant.
  if (!code) return fail_text(std::string(kVscodeNotInstalled));
  auto out = run_collector(Command(*code, {"--list-extensions"}), seconds(30));
  // Handled without TRY so that the message can be given its prefix.
  if (!out) return fail_text(fmt::format("Error fetching extensions: {}", out.error()));
  if (!out->status.success()) return fail_text("Could not retrieve VS Code extensions");
  return trimmed_lines(out->stdout_bytes);
}

std::vector<std::string> get_manual_apps() {
  std::vector<std::string> apps = application_names();
  // With no applications there is nothing to classify, so brew and mas are not started.
  if (apps.empty()) return apps;
  const std::vector<std::string> casks = cask_names();
  const std::vector<std::string> store = app_store_names();
  std::vector<std::string> manual;
  // Matching uses a lower-cased copy, while the result keeps the spelling on disk. If both tool
  // lists are empty, every application counts as manual.
  for (std::string& app : apps) {
    const std::string a = text::to_lower(app);
    if (!is_cask(a, casks) && !is_app_store_app(a, store)) manual.push_back(std::move(app));
  }
  return manual;
}

Result<std::vector<std::string>> get_manual_apps_from_backup(std::string_view target_path,
                                                             std::string_view timestamp,
                                                             std::string_view profile_id) {
  // The timestamp becomes a folder name below, so it is checked before any path is built from it.
  TRY_VOID(restore::validate_component(timestamp));
  std::string root = TRY(profile_root(target_path, profile_id));
  std::string file = paths::join(paths::join(paths::join(root, "inventories"), timestamp), kManualAppsFile);
  struct stat st {};
  // stat follows links, so a link to an existing file gets past this test and is turned away by
  // the read below. Any stat failure is reported as not found.
  if (::stat(file.c_str(), &st) != 0) return fail_text("File manual_apps.txt not found");
  // A link in place of the file is refused like any other non-regular file.
  auto bytes = files::read_regular_nofollow(file);
  if (!bytes) return fail_text(fmt::format("Error reading file: {}", bytes.error().text));
  // Stored text is held to strict UTF-8, unlike live tool output, which is decoded lossily.
  if (!text::is_valid_utf8(*bytes))
    return fail_text("Error reading file: stream did not contain valid UTF-8");
  std::vector<std::string> names;
  for (std::string_view line : restore::split_lines(*bytes))
    if (!text::is_blank(line)) names.emplace_back(line);
  return names;
}

}  // namespace tessary
