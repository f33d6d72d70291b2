/*
 * Probes the home folder for known settings paths and turns what exists into "~/" texts for a
 * backup's source list. discover() handles one application after another: fixed lists go through
 * add_fixed, while folders whose names are not known beforehand are listed with entries() and
 * checked item by item. A missing path merely shortens the result, but a path that cannot be
 * examined ends the whole discovery. append_sources() is the separate second step, which merges
 * the findings into an existing list and skips what that list covers.
 */
#include "inventory/app_settings.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string_view>

#include "common/path.h"
#include "common/text.h"
#include "platform/home_dir.h"

namespace tessary::app_settings {

namespace {

using Paths = std::vector<std::string>;

constexpr std::array<std::string_view, 3> kVscodePaths = {"Library/Application Support/Code/User",
                                                          ".vscode/argv.json",
                                                          "Library/Preferences/com.microsoft.VSCode.plist"};
constexpr std::array<std::string_view, 3> kChatgptPaths = {"Library/Preferences/com.openai.chat.plist",
                                                           "Library/Preferences/com.openai.chatgpt.plist",
                                                           "Library/Application Support/com.openai.chat"};
constexpr std::array<std::string_view, 9> kCodexPaths = {
    ".codex/AGENTS.md",
    ".codex/hooks.json",
    ".codex/rules",
    ".agents/skills",
    "Library/Application Support/Codex/Local State",
    "Library/Application Support/Codex/Default/Preferences",
    "Library/Application Support/Codex/Default/Secure Preferences",
    "Library/Application Support/Codex/browser-sidebar-page-states.json",
    "Library/Application Support/OpenAI/Codex/NativeMessagingHosts"};
// discover() adds these to both the ChatGPT and the Codex findings. With both options on they
// appear in two sources, and append_sources() then takes each of them once.
constexpr std::array<std::string_view, 4> kSharedCodexPaths = {
    ".codex/config.toml", ".codex/.codex-global-state.json", "Library/Preferences/com.openai.codex.plist",
    "Library/Application Support/com.openai.codex"};

constexpr std::string_view kChromeBase = "Library/Application Support/Google/Chrome";
constexpr std::array<std::string_view, 4> kChromeItems = {"Preferences", "Secure Preferences", "Bookmarks",
                                                          "Extensions"};
constexpr std::string_view kFirefoxBase = "Library/Application Support/Firefox";
constexpr std::array<std::string_view, 2> kFirefoxLists = {"profiles.ini", "installs.ini"};
constexpr std::array<std::string_view, 11> kFirefoxItems = {"prefs.js",
                                                            "user.js",
                                                            "extensions",
                                                            "extensions.json",
                                                            "extension-preferences.json",
                                                            "browser-extension-data",
                                                            "extension-store",
                                                            "containers.json",
                                                            "search.json.mozlz4",
                                                            "places.sqlite",
                                                            "bookmarkbackups"};

// codex_scans recognises this failure of relative_source by comparing the text, so both places
// must keep using this constant.
constexpr const char* kInvalidConfigPath = "Ungültiger Konfigurationspfad";

// Whether the entry itself (no link followed) is a folder.
bool is_real_directory(const std::string& path) {
  // A failed lstat answers false, so a profile that vanishes after the listing is skipped instead
  // of ending the discovery.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string name_of(const std::string& path) {
  return paths::file_name(path).value_or(std::string());
}

// The "~/" text is built straight from the constant, without relative_source: the entries are
// relative ASCII literals, so ".vscode/argv.json" simply becomes "~/.vscode/argv.json".
template <size_t N>
Status add_fixed(const std::string& home, const std::array<std::string_view, N>& rels, Paths& out) {
  for (std::string_view rel : rels)
    if (TRY(exists(paths::join(home, rel)))) out.push_back(fmt::format("~/{}", rel));
  return {};
}

// Here folder may come from a directory listing, so each hit passes through relative_source, which
// checks that it lies under home and is valid UTF-8. Items that do not exist are left out.
template <size_t N>
Status add_items(const std::string& home, const std::string& folder,
                 const std::array<std::string_view, N>& items, Paths& out) {
  for (std::string_view item : items) {
    std::string path = paths::join(folder, item);
    if (TRY(exists(path))) out.push_back(TRY(relative_source(home, path)));
  }
  return {};
}

Status codex_scans(const std::string& home, Paths& out) {
  for (const std::string& entry : TRY(entries(paths::join(home, ".codex")))) {
    std::string name = name_of(entry);
    // The suffix alone is 12 characters long, so a file named just ".config.toml" still counts.
    // Plain "config.toml" has no leading dot and does not match; it comes from kSharedCodexPaths.
    // Names that are not UTF-8 are passed over here, whereas in the skills folder below they are
    // an error.
    if (text::is_valid_utf8(name) && name.size() >= 12 && name.ends_with(".config.toml"))
      out.push_back(TRY(relative_source(home, entry)));
  }
  for (const std::string& entry : TRY(entries(paths::join(home, ".codex/skills")))) {
    if (name_of(entry) == ".system") continue;
    auto rel = relative_source(home, entry);
    // Only the UTF-8 failure gets the skill-specific text; other errors leave unchanged through
    // the TRY below.
    if (!rel && rel.error() == kInvalidConfigPath) return fail_text("Ungültiger Skill-Pfad");
    out.push_back(TRY(std::move(rel)));
  }
  return {};
}

// "Local State" lies beside the profile folders and is looked up once; the remaining items are
// looked up in each profile.
Result<SettingsSources> chrome(const std::string& home) {
  SettingsSources found{"chrome", "Google Chrome", {}};
  const std::string base = paths::join(home, kChromeBase);
  const std::string local_state = paths::join(base, "Local State");
  if (TRY(exists(local_state))) found.paths.push_back(TRY(relative_source(home, local_state)));
  for (const std::string& profile : TRY(entries(base))) {
    std::string name = name_of(profile);
    // Checking the name first keeps an undecodable folder name from failing later in
    // relative_source, which would end the discovery. Plain files and links to folders are skipped
    // as well.
    if (!text::is_valid_utf8(name) || !is_real_directory(profile)) continue;
    // "Default" and "Profile 1" pass; "Guest Profile" does not, because the prefix must stand at
    // the start and include the space.
    if (name != "Default" && !name.starts_with("Profile ")) continue;
    TRY_VOID(add_items(home, profile, kChromeItems, found.paths));
  }
  return found;
}

Result<SettingsSources> firefox(const std::string& home) {
  SettingsSources found{"firefox", "Firefox", {}};
  const std::string base = paths::join(home, kFirefoxBase);
  TRY_VOID(add_items(home, base, kFirefoxLists, found.paths));
  // Profiles are found by listing this folder, not by reading profiles.ini, so any real folder in
  // it counts whatever its name.
  for (const std::string& profile : TRY(entries(paths::join(base, "Profiles")))) {
    if (!text::is_valid_utf8(name_of(profile)) || !is_real_directory(profile)) continue;
    TRY_VOID(add_items(home, profile, kFirefoxItems, found.paths));
  }
  return found;
}

}  // namespace

Json SettingsSources::to_json() const {
  return Json{{"id", id}, {"name", name}, {"paths", paths}};
}

Result<bool> exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a link with a missing target still counts as present.
  if (::lstat(path.c_str(), &st) == 0) return true;
  // ENOENT alone means absent. An error such as EACCES is reported, so that an unreadable place is
  // not mistaken for a missing one.
  if (errno == ENOENT) return false;
  return fail_text(fmt::format("App-Einstellungen {}: {}", path, os_error_text(errno)));
}

Result<std::vector<std::string>> entries(const std::string& dir) {
  // Asking first separates a missing folder, which is an empty result, from a folder that opendir
  // cannot open, which is an error.
  if (!TRY(exists(dir))) return std::vector<std::string>{};
  // The handle closes the directory on every return path, including the error return inside the
  // loop.
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) return fail_text(fmt::format("{}: {}", dir, os_error_text(errno)));
  std::vector<std::string> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It
    // must be cleared before each call, or an old value would look like a read error.
    errno = 0;
    dirent* entry = ::readdir(handle.get());
    if (!entry) {
      if (errno != 0) return fail_text(fmt::format("{}: {}", dir, os_error_text(errno)));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(paths::join(dir, name));
  }
  // readdir promises no order; sorting makes repeated runs over the same folder give the same
  // list.
  std::ranges::sort(out, paths::ComponentLess{});
  return out;
}

Result<std::string> relative_source(const std::string& home, const std::string& path) {
  auto rest = paths::strip_prefix(path, home);
  if (!rest) return fail_text(fmt::format("Einstellungspfad liegt außerhalb des Benutzerordners: {}", path));
  // Only the part below home has to be UTF-8, since home itself is replaced by "~".
  if (!text::is_valid_utf8(*rest)) return fail_text(kInvalidConfigPath);
  return "~/" + *rest;
}

// An enabled application gets an entry even when none of its paths exist; a disabled one gets none
// and its paths are not probed.
Result<std::vector<SettingsSources>> discover(const std::string& home, const BackupConfig& config) {
  std::vector<SettingsSources> result;
  if (config.backup_vscode_settings) {
    SettingsSources found{"vscode", "VS Code", {}};
    TRY_VOID(add_fixed(home, kVscodePaths, found.paths));
    result.push_back(std::move(found));
  }
  if (config.backup_chatgpt_settings) {
    SettingsSources found{"chatgpt", "ChatGPT", {}};
    TRY_VOID(add_fixed(home, kChatgptPaths, found.paths));
    TRY_VOID(add_fixed(home, kSharedCodexPaths, found.paths));
    result.push_back(std::move(found));
  }
  if (config.backup_codex_settings) {
    SettingsSources found{"codex", "Codex", {}};
    TRY_VOID(add_fixed(home, kCodexPaths, found.paths));
    TRY_VOID(add_fixed(home, kSharedCodexPaths, found.paths));
    TRY_VOID(codex_scans(home, found.paths));
    result.push_back(std::move(found));
  }
  if (config.backup_chrome_settings) result.push_back(TRY(chrome(home)));
  if (config.backup_firefox_settings) result.push_back(TRY(firefox(home)));
  return result;
}

std::vector<std::string> append_sources(std::vector<std::string>& directories,
                                        const std::vector<SettingsSources>& sources,
                                        const std::string& home) {
  std::vector<std::string> appended;
  for (const SettingsSources& source : sources) {
    for (const std::string& s : source.paths) {
      // Both sides are compared expanded and normalized, so "~/x" and its absolute spelling count
      // as the same place. The list itself receives the original text.
      const std::string c = paths::normalize(platform::expand_home(s, home));
      bool covered = std::ranges::any_of(directories, [&](const std::string& d) {
        const std::string e = paths::normalize(platform::expand_home(d, home));
        if (c == e) return true;
        // A listed "~/.codex" covers "~/.codex/rules" only while it is a real folder. If it is a
        // link or is missing, the inner path is added separately.
        return paths::starts_with(c, e) && is_real_directory(e);
      });
      if (covered) continue;
      // The list grows during the loop, so later candidates are also tested against paths added
      // earlier. That is what removes repeats between sources.
      directories.push_back(s);
      appended.push_back(s);
    }
  }
  return appended;
}

Result<std::vector<SettingsSources>> get_app_settings_sources() {
  auto home = platform::find_home_dir();
  if (!home) return fail_text("Benutzerverzeichnis nicht verfügbar");
  return discover(*home, BackupConfig::defaults());
}

}  // namespace tessary::app_settings
