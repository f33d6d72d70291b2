/*
 * Holds the menu bar as constant tables and turns a chosen custom item into a script for the main
 * window. The item tables feed the bar, which menu_bar hands out as a view, while
 * handle_menu_event looks up an item's id in the script table and passes the match to the caller's
 * function. Item ids are the link between the two, so an id must be spelled the same in both.
 * Nothing here changes at run time.
 */
#include "app/menu.h"

#include <array>
#include <utility>

#include "app/context.h"

namespace tessary::app {

namespace {

using K = MenuItemKind;

// Items of kinds other than Custom carry no id, so they have no entry in kScripts.
constexpr std::array<MenuItem, 7> kAppItems = {{
    {K::About, "About Tessary", "", ""},
    {K::Separator, "", "", ""},
    {K::Hide, "Hide Tessary", "", ""},
    {K::HideOthers, "Hide Others", "", ""},
    {K::ShowAll, "Show All", "", ""},
    {K::Separator, "", "", ""},
    {K::Quit, "Quit Tessary", "", ""},
}};

constexpr std::array<MenuItem, 4> kBackupItems = {{
    {K::Custom, "Start Backup", "backup_start", "CmdOrCtrl+B"},
    {K::Separator, "", "", ""},
    {K::Custom, "Add Folder...", "backup_add_folder", "CmdOrCtrl+O"},
    {K::Custom, "Refresh Volumes", "backup_refresh_volumes", "CmdOrCtrl+R"},
}};

// Restore adds Shift because CmdOrCtrl+R already belongs to Refresh Volumes.
constexpr std::array<MenuItem, 4> kRestoreItems = {{
    {K::Custom, "Restore...", "restore_start", "CmdOrCtrl+Shift+R"},
    {K::Custom, "Verify Backup", "restore_verify", "CmdOrCtrl+V"},
    {K::Separator, "", "", ""},
    {K::Custom, "Show Files", "restore_show_files", "CmdOrCtrl+F"},
}};

constexpr std::array<MenuItem, 4> kLogItems = {{
    {K::Custom, "Copy Log", "log_copy", "CmdOrCtrl+Shift+C"},
    {K::Custom, "Save Log...", "log_save", "CmdOrCtrl+Shift+S"},
    {K::Separator, "", "", ""},
    {K::Custom, "Clear Log", "log_clear", "CmdOrCtrl+L"},
}};

constexpr std::array<MenuItem, 4> kWindowItems = {{
    {K::Minimize, "Minimize", "", ""},
    {K::FullScreen, "Full Screen", "", ""},
    {K::Separator, "", "", ""},
    {K::CloseWindow, "Close Window", "", ""},
}};

constexpr std::array<MenuItem, 1> kHelpItems = {{
    {K::Custom, "Tessary Help", "show_help", "F1"},
}};

// The submenus hold spans into the arrays above, which have static storage, so the views stay
// valid for the whole run.
constexpr std::array<Submenu, 6> kBar = {{
    {"Tessary", kAppItems},
    {"Backup", kBackupItems},
    {"Restore", kRestoreItems},
    {"Log", kLogItems},
    {"Window", kWindowItems},
    {"Help", kHelpItems},
}};

// One entry for each Custom item above. The element ids must exist in the page: getElementById
// gives null for an unknown one, and click() on it throws in the page, not here.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kScripts = {{
    {"backup_start", "document.getElementById('btn-backup').click()"},
    {"backup_add_folder", "document.getElementById('add-directory').click()"},
    {"backup_refresh_volumes", "document.getElementById('refresh-volumes').click()"},
    {"restore_start", "document.getElementById('btn-restore').click()"},
    {"restore_verify", "document.getElementById('btn-restore-test').click()"},
    {"restore_show_files", "document.getElementById('show-files').click()"},
    {"log_copy", "document.getElementById('copy-log').click()"},
    {"log_save", "document.getElementById('save-log').click()"},
    {"log_clear", "document.getElementById('clear-log').click()"},
    {"show_help", "showHelp()"},
}};

constexpr AboutMetadata kAbout = {kProductName, kVersion, "Backup & Restore for macOS",
                                  "© Pellund. All rights reserved."};

}  // namespace

std::span<const Submenu> menu_bar() {
  return kBar;
}

const AboutMetadata& about_metadata() {
  return kAbout;
}

// Compares ids one by one; "log_clear" yields the script that clicks clear-log, "Log_Clear" yields
// none.
std::optional<std::string_view> menu_script(std::string_view id) {
  for (const auto& [item, script] : kScripts)
    if (item == id) return script;
  return std::nullopt;
}

void handle_menu_event(std::string_view id, const std::function<void(std::string_view)>& main_window_eval) {
  // Calling an empty std::function would throw std::bad_function_call.
  if (!main_window_eval) return;
  if (auto script = menu_script(id)) main_window_eval(*script);
}

}  // namespace tessary::app
