// The native menu bar as data, and its handler. Custom items do nothing in the backend: each one runs a
// one-line script in the main window that clicks a button of the page or opens its help. The shell builds
// its widgets from this table; "CmdOrCtrl" is Ctrl there.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace tessary::app {

enum class MenuItemKind {
  Custom,
  Separator,
  About,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  Minimize,
  FullScreen,
  CloseWindow
};

struct MenuItem {
  MenuItemKind kind = MenuItemKind::Custom;
  std::string_view text;
  std::string_view id;           // custom items only
  std::string_view accelerator;  // "CmdOrCtrl+Shift+R", "F1" or empty
};

struct Submenu {
  std::string_view title;
  std::span<const MenuItem> items;
};

struct AboutMetadata {
  std::string_view name;
  std::string_view version;
  std::string_view comments;
  std::string_view notice;
};

[[nodiscard]] std::span<const Submenu> menu_bar();
[[nodiscard]] const AboutMetadata& about_metadata();

// The script of a custom item's id (exact, case-sensitive); none for other ids.
[[nodiscard]] std::optional<std::string_view> menu_script(std::string_view id);

// Runs the item's script in the main window when there is one; unknown ids and a missing window do nothing.
// main_window_eval is empty when no main window exists.
void handle_menu_event(std::string_view id,
                       const std::function<void(std::string_view script)>& main_window_eval);

}  // namespace tessary::app
