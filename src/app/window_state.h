// The shell's small operations that the page reaches as commands: the main window's saved geometry, the
// help window, relaunching, the privacy settings and the home folder. All run on the main thread.
//
// The window-state file lives below the home folder; without one nothing is read or written (a file
// under /tmp is anybody's to plant). It is replaced with atomic_write, so a link at its place is
// replaced, never followed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/call.h"
#include "common/error.h"
#include "common/json.h"

namespace tessary::app {

struct WindowState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const WindowState&) const = default;
};

// <home>/Library/Application Support/com.pellund.tessary/window_state.json, with /tmp in place of the
// home folder when there is none.
[[nodiscard]] std::string get_window_state_path();

// The saved state; none when there is no home folder or the file is missing, unreadable or no record.
[[nodiscard]] std::optional<WindowState> get_window_state();

// A record as the file holds it: an object with the four keys (others ignored, none twice) or an array of
// four numbers, and nothing but white space after it.
[[nodiscard]] std::optional<WindowState> parse_window_state(std::string_view text);

// The file's text: two-space indentation, keys width, height, x, y, no final line break.
[[nodiscard]] std::string format_window_state(const WindowState& state);

// The command's value: the record as an object, or null.
[[nodiscard]] Json window_state_json(const std::optional<WindowState>& state);

// Creates the folders and replaces the file. Fails with "Could not determine home directory" when there
// is no home folder, else with the write's error text.
[[nodiscard]] Status save_window_state(std::uint32_t width, std::uint32_t height, std::int32_t x,
                                       std::int32_t y);

// Opens the help window, or focuses it when it is open.
[[nodiscard]] Status show_help_window(AppHandle& app);

// Starts a new instance of our own executable through the `open` tool ("-n" and the bundle or the
// executable) and asks the application to exit with status 0. Refused with "Another operation is still
// running" while an operation holds the guard.
[[nodiscard]] Status restart_app(AppHandle& app);

// What restart_app starts for an executable: its third ancestor when that is an ".app" folder (ASCII
// case ignored), else the executable itself; "Cannot determine .app bundle from executable path: {exe}"
// when it has fewer than three ancestors.
[[nodiscard]] Result<std::string> restart_target(std::string_view exe);

// Opens the Full Disk Access pane; Linux has none, so this succeeds and does nothing there.
[[nodiscard]] Status open_privacy_settings();

// Starts the `open` tool with args, our standard streams, without waiting for it.
[[nodiscard]] Status start_open(std::vector<std::string> args);

// The home folder as text (invalid UTF-8 replaced), or "Could not determine home directory".
[[nodiscard]] Result<std::string> get_home_dir();

}  // namespace tessary::app
