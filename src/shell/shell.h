// The desktop shell: GTK 3 windows hosting WebKitGTK views that show the embedded pages from our own
// scheme, the page's script bridge, the plugins and the native menu. Only the GTK main thread touches
// widgets; everything from other threads arrives through post_to_ui, answers and events alike, so a
// command's events reach the page before its answer.
//
// The main window's page gets window.__TESSARY__ (invoke, listen, plugin); its calls arrive through a
// script message handler and are answered by evaluating a resolve call in the page. The help window's
// view has no handler and no injected script, so its page can call nothing.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/call.h"
#include "app/context.h"
#include "app/startup.h"
#include "shell/updater.h"

namespace tessary::shell {

class Plugins;

struct ShellOptions {
  app::AppContext context;
  // The command dispatcher; app::dispatch in the program.
  std::function<bool(app::Call)> dispatch;
  // How the updater fetches; https only in the program.
  updater::Fetch fetch;
  // The executable an update replaces; our own in the program.
  std::string executable;
  // The key-value store's file; empty keeps the store in memory.
  std::string store_path;
};

class Shell : public std::enable_shared_from_this<Shell>,
              public app::ShellSetup,
              public app::MainWindowGeometry {
 public:
  // gtk_init must have run.
  static std::shared_ptr<Shell> create(ShellOptions options);
  ~Shell() override;

  // Creates the main window from the context, runs the setup hook and shows it.
  [[nodiscard]] Status open_main_window();
  [[nodiscard]] Status show_help_window();
  // Ends the event loop with status after the tasks already posted have run.
  void quit(int status);
  [[nodiscard]] std::optional<int> exit_status() const { return exit_status_; }

  [[nodiscard]] GtkWindow* main_window_widget() const { return main_window_; }
  [[nodiscard]] WebKitWebView* main_view() const { return main_view_; }
  [[nodiscard]] GtkWindow* help_window_widget() const { return help_window_; }
  [[nodiscard]] WebKitWebView* help_view() const { return help_view_; }
  [[nodiscard]] GtkAccelGroup* accel_group() const { return accel_group_; }
  [[nodiscard]] bool page_text_has_focus() const { return page_text_focus_; }

  // Evaluates script in the main window's page without waiting; nothing without a main window.
  void evaluate_in_main(std::string script);
  // Emits an event to the main window's page (any thread).
  void emit_event(const std::string& event, const Json& payload);
  [[nodiscard]] app::Capability& capability() { return capability_; }
  [[nodiscard]] const ShellOptions& options() const { return options_; }
  [[nodiscard]] std::shared_ptr<app::AppHandle> app_handle();

  // app::ShellSetup and app::MainWindowGeometry, for the setup hook.
  app::MainWindowGeometry* main_window() override;
  Status build_menu() override;
  void install_menu_handler() override;
  void set_inner_size(std::uint32_t width, std::uint32_t height) override;
  void set_outer_position(std::int32_t x, std::int32_t y) override;

  // Handles one message of the main window's page (the bridge's JSON text).
  void handle_page_message(const std::string& text, bool local_page);
  // Called by the menu's custom items.
  void on_menu_item(std::string_view id);
  // The main window was moved or resized; a new position is sent to the page as "window-moved" with the
  // outer position in physical pixels.
  void main_window_configured();
  // A window of ours was destroyed; the last one ends the event loop.
  void window_closed(GtkWindow* window);

 private:
  explicit Shell(ShellOptions options);
  WebKitWebView* new_view(bool with_bridge);
  void answer(std::int64_t id, const Result<Json>& result);

  ShellOptions options_;
  app::Capability capability_;
  std::unique_ptr<Plugins> plugins_;
  WebKitWebContext* web_context_ = nullptr;
  GtkWindow* main_window_ = nullptr;
  GtkWidget* main_box_ = nullptr;
  WebKitWebView* main_view_ = nullptr;
  GtkWindow* help_window_ = nullptr;
  WebKitWebView* help_view_ = nullptr;
  GtkAccelGroup* accel_group_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  bool menu_handler_installed_ = false;
  bool page_text_focus_ = false;
  std::optional<std::pair<int, int>> last_position_;
  std::optional<int> exit_status_;
  std::shared_ptr<app::AppHandle> app_handle_;
};

// The program: builds the context on its own thread, sweeps what a previous run left, opens the main
// window and runs the event loop. Returns the exit status.
int run();

}  // namespace tessary::shell
