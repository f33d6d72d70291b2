// The program's start-up, apart from the shell's widgets: the plugins' order, the context built on a thread
// of its own, the clean-up of what a run that ended abruptly left behind, and the setup hook that applies
// the saved geometry and then installs the menu. All on the main thread except the context's thread, which
// is joined before the event loop starts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "app/context.h"
#include "common/error.h"

namespace tessary::app {

// The shell registers its plugins in this order.
inline constexpr std::array<std::string_view, 7> kPluginOrder = {"opener",       "dialog", "fs",     "shell",
                                                                 "notification", "store",  "updater"};

inline constexpr std::size_t kContextThreadStack = 8u << 20;

// Runs build on a new thread with an 8 MiB stack and joins it. Errors: "unable to create thread with
// 8MiB stack", or "failed to build the generated application context: {what}" when build throws.
[[nodiscard]] Result<AppContext> build_context_on_thread(const std::function<AppContext()>& build);

// Restores a screen-lock delay a previous run left raised and removes stale views of frozen sources.
// Failures are written to standard error; start-up goes on.
void sweep_leftovers();

// The shell as the setup hook sees it.
class MainWindowGeometry {
 public:
  virtual ~MainWindowGeometry() = default;
  virtual void set_inner_size(std::uint32_t width, std::uint32_t height) = 0;
  virtual void set_outer_position(std::int32_t x, std::int32_t y) = 0;
};

class ShellSetup {
 public:
  virtual ~ShellSetup() = default;
  // Null when there is no window labelled "main".
  virtual MainWindowGeometry* main_window() = 0;
  // Builds and installs the bar of menu_bar(); nothing is installed on failure.
  virtual Status build_menu() = 0;
  virtual void install_menu_handler() = 0;
};

// Applies the saved size (from 960 x 660 up) and position, then builds the menu and installs its handler.
[[nodiscard]] Status run_setup_hook(ShellSetup& shell);

}  // namespace tessary::app
