/*
 * Starts the program and runs it until the main loop ends. The context is built before GTK starts,
 * leftovers are swept once a display is available, and the options move into the Shell before its
 * main window opens. Failures go to standard error, with status 101 for the context and 1 for the
 * display or window.
 */
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "app/call.h"
#include "app/startup.h"
#include "app/window_state.h"
#include "common/path.h"
#include "platform/home_dir.h"
#include "shell/assets.h"
#include "shell/shell.h"

namespace tessary::shell {

int run() {
  // Writing to a closed pipe then returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto context = app::build_context_on_thread([] { return app::build_context(embedded_assets()); });
  if (!context) {
    std::fprintf(stderr, "tessary: %s\n", context.error().c_str());
    return 101;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr,
                 "tessary: no display: the window needs a graphical session (an X11 or Wayland display)\n");
    return 1;
  }
  app::sweep_leftovers();
  ShellOptions options;
  options.context = std::move(*context);
  options.dispatch = app::dispatch;
  options.fetch = updater::https_fetch;
  std::error_code ec;
  options.executable = std::filesystem::canonical("/proc/self/exe", ec).string();
  if (auto home = platform::find_home_dir())
    options.store_path = *paths::parent(app::get_window_state_path()) + "/store.json";
  auto shell = Shell::create(std::move(options));
  if (auto opened = shell->open_main_window(); !opened) {
    std::fprintf(stderr, "tessary: running the application failed: %s\n", opened.error().c_str());
    return 1;
  }
  gtk_main();
  return shell->exit_status().value_or(0);
}

}  // namespace tessary::shell
