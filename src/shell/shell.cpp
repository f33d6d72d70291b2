/*
 * Runs the GTK windows and their WebKit views and carries traffic between the page and the native
 * code. Page messages come in through page_message and handle_page_message, go to Plugins or to
 * the dispatch function, and are answered through answer; events leave through emit_event. Both
 * ways out post a script to the UI queue, to be run in the main view. GTK callbacks hold a plain
 * Shell pointer, while work that may outlive the call holds a weak_ptr. The window pointers are
 * cleared when their windows are destroyed, and closing the last window ends the main loop.
 */
#include "shell/shell.h"

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "app/menu.h"
#include "app/window_state.h"
#include "common/path.h"
#include "platform/home_dir.h"
#include "services/window.h"
#include "shell/assets.h"
#include "shell/bridge_script.h"
#include "shell/plugins.h"
#include "shell/ui_queue.h"

namespace tessary::shell {

namespace {

std::string page_url(std::string_view page) {
  return fmt::format("{}/{}", app::kOrigin, page);
}

// Answers requests under the app's own scheme, for both views. An empty path or "/" means
// index.html. A URI that is not local, an unknown path and an asset that does not decode end in
// the same not-found error.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const auto& ctx = shell->options().context;
  std::string path =
      webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (path.empty() || path == "/") path = "/index.html";
  const app::Asset* asset =
      app::is_local_url(webkit_uri_scheme_request_get_uri(request)) ? ctx.assets.find(path) : nullptr;
  Result<std::string> bytes = asset ? decode_asset(*asset) : fail_text(fmt::format("{}: not found", path));
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, bytes.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* body = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  std::string mime(mime_type(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_set_content_type(headers, mime.c_str(), nullptr);
  soup_message_headers_append(headers, "Content-Security-Policy", ctx.csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes ownership of headers, so they are not released below, unlike the response,
  // stream and body.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// Keeps both views on local pages: new windows are refused, and so is navigation to a URI that is
// not local. TRUE says the decision has been made; FALSE leaves local navigation and other
// decision types to WebKit's default.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !app::is_local_url(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Takes strings alone, which is what the bridge script posts. Whether the page is local is judged
// from the main view's URI when the message arrives, not from anything the message says.
void page_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  const char* uri = shell->main_view() ? webkit_web_view_get_uri(shell->main_view()) : nullptr;
  shell->handle_page_message(text, uri && app::is_local_url(uri));
  g_free(text);
}

// Runs before the window's own key handling, which would fire menu accelerators. While a page text
// field has the focus, Ctrl combinations and F1 go straight to the focused widget, and TRUE ends
// the handling there.
gboolean key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!shell->page_text_has_focus()) return FALSE;
  guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  if ((mods & GDK_CONTROL_MASK) || event->keyval == GDK_KEY_F1) {
    // The focused text field gets the key; no menu shortcut fires.
    gtk_window_propagate_key_event(GTK_WINDOW(widget), event);
    return TRUE;
  }
  return FALSE;
}

gboolean window_configured(GtkWidget*, GdkEventConfigure*, gpointer data) {
  static_cast<Shell*>(data)->main_window_configured();
  return FALSE;
}

void window_destroyed(GtkWidget* widget, gpointer data) {
  static_cast<Shell*>(data)->window_closed(GTK_WINDOW(widget));
}

void menu_activated(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tessary-menu-id"));
  if (id) static_cast<Shell*>(data)->on_menu_item(id);
}

struct NativeAction {
  Shell* shell;
  app::MenuItemKind kind;
};

void native_activated(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<NativeAction*>(data);
  Shell* shell = action->shell;
  // Null once the main window is closed while the help window is still open, hence the tests
  // below.
  GtkWindow* main = shell->main_window_widget();
  switch (action->kind) {
    case app::MenuItemKind::About: {
      const auto& about = app::about_metadata();
      gtk_show_about_dialog(main, "program-name", std::string(about.name).c_str(), "version",
                            std::string(about.version).c_str(), "comments",
                            std::string(about.comments).c_str(), "copyright",
                            std::string(about.notice).c_str(), nullptr);
      break;
    }
    case app::MenuItemKind::Hide:
    case app::MenuItemKind::Minimize:
      if (main) gtk_window_iconify(main);
      break;
    case app::MenuItemKind::ShowAll:
      if (main) gtk_window_present(main);
      if (shell->help_window_widget()) gtk_window_present(shell->help_window_widget());
      break;
    case app::MenuItemKind::Quit:
      shell->quit(0);
      break;
    case app::MenuItemKind::FullScreen:
      if (main) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(main));
        if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
          gtk_window_unfullscreen(main);
        else
          gtk_window_fullscreen(main);
      }
      break;
    case app::MenuItemKind::CloseWindow:
      if (main) gtk_window_close(main);
      break;
    default:
      break;
  }
}

// "CmdOrCtrl+Shift+R" in GTK's accelerator syntax: "<Control><Shift>r".
std::string gtk_accelerator(std::string_view accel) {
  std::string out;
  while (true) {
    auto plus = accel.find('+');
    if (plus == std::string_view::npos) break;
    auto mod = accel.substr(0, plus);
    if (mod == "CmdOrCtrl" || mod == "Ctrl") out += "<Control>";
    if (mod == "Shift") out += "<Shift>";
    if (mod == "Alt") out += "<Alt>";
    accel.remove_prefix(plus + 1);
  }
  std::string key(accel);
  // Single characters are lowered; a named key keeps its case, so "Alt+F4" gives "<Alt>F4".
  if (key.size() == 1) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  return out + key;
}

// Sends a command's events to the main page. Holding the Shell weakly lets a command outlive it:
// events emitted afterwards are dropped.
class MainWindowSink : public EventSink {
 public:
  explicit MainWindowSink(std::weak_ptr<Shell> shell) : shell_(std::move(shell)) {}
  void emit(std::string_view event, const Json& payload) override {
    if (auto shell = shell_.lock()) shell->emit_event(std::string(event), payload);
  }

 private:
  std::weak_ptr<Shell> shell_;
};

// Lets commands reach the Shell. The Shell owns this object, so a strong pointer back would form a
// cycle and neither would be freed.
class ShellApp : public app::AppHandle {
 public:
  explicit ShellApp(std::weak_ptr<Shell> shell) : shell_(std::move(shell)) {}
  Status show_help_window() override {
    auto shell = shell_.lock();
    if (!shell) return fail_text("the application has ended");
    return shell->show_help_window();
  }
  void exit(int status) override {
    // Two hops: the answer of the current call is posted in between and goes out first.
    std::weak_ptr<Shell> weak = shell_;
    post_to_ui([weak, status] {
      if (auto shell = weak.lock()) shell->quit(status);
    });
  }

 private:
  std::weak_ptr<Shell> shell_;
};

}  // namespace

// ShellApp needs a weak pointer to the Shell, which exists only once a shared_ptr owns it, so
// app_handle_ cannot be filled in the constructor.
std::shared_ptr<Shell> Shell::create(ShellOptions options) {
  std::shared_ptr<Shell> shell(new Shell(std::move(options)));
  shell->plugins_ = std::make_unique<Plugins>(*shell);
  shell->app_handle_ = std::make_shared<ShellApp>(shell);
  return shell;
}

Shell::Shell(ShellOptions options)
    : options_(std::move(options)), capability_(platform::find_home_dir().value_or("")) {
  web_context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_context_, std::string(app::kScheme).c_str(), serve_asset, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app::kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app::kScheme).c_str());
}

// Destroying a window runs window_closed, which still reads and clears members, so it has to
// happen here, before they go. The context is released last because the views were created in it.
Shell::~Shell() {
  if (help_window_) gtk_widget_destroy(GTK_WIDGET(help_window_));
  if (main_window_) gtk_widget_destroy(GTK_WIDGET(main_window_));
  if (web_context_) g_object_unref(web_context_);
}

std::shared_ptr<app::AppHandle> Shell::app_handle() {
  return app_handle_;
}

// Creates a view in the shared web context. The help view is made without the bridge, so its page
// gets no window.__TESSARY__ for calling commands or plugins.
WebKitWebView* Shell::new_view(bool with_bridge) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (with_bridge) {
    // Injected at document start, so window.__TESSARY__ exists before the page's own scripts run;
    // frames inside the page do not get it.
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so no message arrives unheard. The name must
    // match messageHandlers.tessary in the bridge script.
    g_signal_connect(content, "script-message-received::tessary", G_CALLBACK(page_message), this);
    webkit_user_content_manager_register_script_message_handler(content, "tessary");
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), this);
  return view;
}

Status Shell::open_main_window() {
  const auto& cfg = options_.context.window;
  main_window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(main_window_, cfg.title.c_str());
  gtk_window_set_default_size(main_window_, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(cfg.min_width);
  hints.min_height = static_cast<int>(cfg.min_height);
  gtk_window_set_geometry_hints(main_window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(main_window_, cfg.resizable);
  if (cfg.centred) gtk_window_set_position(main_window_, GTK_WIN_POS_CENTER);
  g_object_set_data(G_OBJECT(main_window_), "tessary-label", const_cast<char*>("main"));

  accel_group_ = gtk_accel_group_new();
  gtk_window_add_accel_group(main_window_, accel_group_);
  // The window holds its own reference, so accel_group_ stays valid as long as the main window
  // does.
  g_object_unref(accel_group_);

  main_box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(main_window_), main_box_);
  main_view_ = new_view(true);
  gtk_box_pack_end(GTK_BOX(main_box_), GTK_WIDGET(main_view_), TRUE, TRUE, 0);
  g_signal_connect(main_window_, "key-press-event", G_CALLBACK(key_press), this);
  g_signal_connect(main_window_, "destroy", G_CALLBACK(window_destroyed), this);
  g_signal_connect(main_window_, "configure-event", G_CALLBACK(window_configured), this);

  webkit_web_view_load_uri(main_view_, page_url(cfg.page).c_str());
  // The hook gets this Shell once the window, box and view exist but before the window is shown,
  // so a size, position or menu set from it is in place at first display. On failure the window is
  // left to the destructor.
  if (auto hooked = app::run_setup_hook(*this); !hooked) return hooked;
  gtk_widget_show_all(GTK_WIDGET(main_window_));
  gtk_window_present(main_window_);
  return {};
}

// The Shell itself implements the geometry interface; null tells the caller that there is no main
// window now.
app::MainWindowGeometry* Shell::main_window() {
  return main_window_ ? this : nullptr;
}

void Shell::set_inner_size(std::uint32_t width, std::uint32_t height) {
  if (main_window_) gtk_window_resize(main_window_, static_cast<int>(width), static_cast<int>(height));
}

void Shell::set_outer_position(std::int32_t x, std::int32_t y) {
  if (main_window_) gtk_window_move(main_window_, x, y);
}

// Builds the new bar completely before touching the old one, so an accelerator that does not parse
// leaves the current menu in place. Without a main window it succeeds and does nothing.
Status Shell::build_menu() {
  if (!main_window_) return {};
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : app::menu_bar()) {
    GtkWidget* top = gtk_menu_item_new_with_label(std::string(sub.title).c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel_group_);
    for (const auto& item : sub.items) {
      GtkWidget* widget = nullptr;
      if (item.kind == app::MenuItemKind::Separator) {
        widget = gtk_separator_menu_item_new();
      } else {
        widget = gtk_menu_item_new_with_label(std::string(item.text).c_str());
        if (item.kind == app::MenuItemKind::Custom) {
          g_object_set_data_full(G_OBJECT(widget), "tessary-menu-id", g_strdup(std::string(item.id).c_str()),
                                 g_free);
          g_signal_connect(widget, "activate", G_CALLBACK(menu_activated), this);
        } else {
          auto* action = new NativeAction{this, item.kind};
          g_signal_connect_data(
              widget, "activate", G_CALLBACK(native_activated), action,
              [](gpointer data, GClosure*) { delete static_cast<NativeAction*>(data); }, GConnectFlags(0));
        }
        if (!item.accelerator.empty()) {
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(gtk_accelerator(item.accelerator).c_str(), &key, &mods);
          // At this point widget is not yet in menu, menu not attached to top, and top not in bar,
          // so destroying bar alone would leave them behind.
          if (key == 0) {
            gtk_widget_destroy(widget);
            gtk_widget_destroy(menu);
            gtk_widget_destroy(top);
            gtk_widget_destroy(bar);
            return fail_text(fmt::format("invalid accelerator {}", item.accelerator));
          }
          gtk_widget_add_accelerator(widget, "activate", accel_group_, key, mods, GTK_ACCEL_VISIBLE);
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  menu_bar_ = bar;
  gtk_box_pack_start(GTK_BOX(main_box_), menu_bar_, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(main_box_), menu_bar_, 0);
  gtk_widget_show_all(menu_bar_);
  return {};
}

void Shell::install_menu_handler() {
  menu_handler_installed_ = true;
}

void Shell::on_menu_item(std::string_view id) {
  if (!menu_handler_installed_) return;
  std::function<void(std::string_view)> eval;
  if (main_view_) eval = [this](std::string_view script) { evaluate_in_main(std::string(script)); };
  app::handle_menu_event(id, eval);
}

Status Shell::show_help_window() {
  // At most one help window exists; a second call raises it, and window_closed clears the pointer
  // so that a later call opens a new one.
  if (help_window_) {
    gtk_window_present(help_window_);
    return {};
  }
  help_window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(help_window_, "Tessary - Hilfe");
  gtk_window_set_default_size(help_window_, 800, 600);
  g_object_set_data(G_OBJECT(help_window_), "tessary-label", const_cast<char*>("help"));
  help_view_ = new_view(false);
  gtk_container_add(GTK_CONTAINER(help_window_), GTK_WIDGET(help_view_));
  g_signal_connect(help_window_, "destroy", G_CALLBACK(window_destroyed), this);
  webkit_web_view_load_uri(help_view_, page_url("help.html").c_str());
  gtk_widget_show_all(GTK_WIDGET(help_window_));
  gtk_window_present(help_window_);
  return {};
}

// Called from the destroy signal, so the pointers to the window and its children must be dropped
// before other code uses them. Closing the last window ends the program with status 0 unless quit
// has already set one.
void Shell::window_closed(GtkWindow* window) {
  if (window == main_window_) {
    main_window_ = nullptr;
    main_view_ = nullptr;
    main_box_ = nullptr;
    menu_bar_ = nullptr;
    page_text_focus_ = false;
  }
  if (window == help_window_) {
    help_window_ = nullptr;
    help_view_ = nullptr;
  }
  if (!main_window_ && !help_window_ && !exit_status_) quit(0);
}

// The first status wins: after quit(3), a quit(0) still leaves 3. The loop is ended from the UI
// queue instead of here, and the level test covers the case that no main loop is running.
void Shell::quit(int status) {
  if (!exit_status_) exit_status_ = status;
  post_to_ui([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void Shell::main_window_configured() {
  if (!main_window_) return;
  int x = 0, y = 0;
  gtk_window_get_position(main_window_, &x, &y);
  // configure-event also comes for resizing, and comparing positions keeps that from emitting. A
  // move to 100, 50 at scale 2 emits 200, 100.
  if (last_position_ == std::pair{x, y}) return;
  last_position_ = std::pair{x, y};
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(main_window_));
  emit_event("window-moved", Json{{"x", x * scale}, {"y", y * scale}});
}

void Shell::evaluate_in_main(std::string script) {
  if (!main_view_) return;
  webkit_web_view_evaluate_javascript(main_view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Also called from the updater's thread, so the script is built here and run on the UI thread.
// Writing name and payload as JSON turns them into script literals with their quotes escaped. A
// page without the bridge ignores the script.
void Shell::emit_event(const std::string& event, const Json& payload) {
  std::string script = fmt::format("window.__TESSARY__&&window.__TESSARY__._event({},{})",
                                   json::compact(Json(event)), json::compact(payload));
  std::weak_ptr<Shell> weak = weak_from_this();
  post_to_ui([weak, script = std::move(script)]() mutable {
    if (auto shell = weak.lock()) shell->evaluate_in_main(std::move(script));
  });
}

// Settles the page's promise for id: a success resolves it with the value, a failure rejects it
// with the error text as a string.
void Shell::answer(std::int64_t id, const Result<Json>& result) {
  std::string script =
      fmt::format("window.__TESSARY__&&window.__TESSARY__._answer({},{},{})", id, result ? "true" : "false",
                  json::compact(result ? *result : Json(result.error())));
  std::weak_ptr<Shell> weak = weak_from_this();
  post_to_ui([weak, script = std::move(script)]() mutable {
    if (auto shell = weak.lock()) shell->evaluate_in_main(std::move(script));
  });
}

void Shell::handle_page_message(const std::string& text, bool local_page) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  const Json& m = *parsed;
  std::string kind = m.value("kind", "");
  if (kind == "focus") {
    page_text_focus_ = m.value("editable", false);
    return;
  }
  // Without an integer id there is no promise to settle, so the message is dropped. Focus reports,
  // which carry none, were handled above.
  if (!m.contains("id") || !m["id"].is_number_integer()) return;
  std::int64_t id = m["id"].get<std::int64_t>();
  Json args = m.contains("args") && m["args"].is_object() ? m["args"] : Json::object();
  std::weak_ptr<Shell> weak = weak_from_this();
  // Copies of reply share one flag, so the first answer wins whichever copy or thread gives it,
  // and later ones do nothing.
  auto reply = [weak, id, answered = std::make_shared<std::atomic<bool>>(false)](Result<Json> result) {
    if (answered->exchange(true)) return;
    if (auto shell = weak.lock()) shell->answer(id, result);
  };
  if (kind == "plugin") {
    plugins_->call(m.value("plugin", ""), m.value("operation", ""), args, "main", local_page, reply);
    return;
  }
  if (kind == "invoke") {
    std::string name = m.value("command", "");
    // A page that is not local gets the same text as for an unknown command, and dispatch is not
    // asked.
    if (!local_page || !options_.dispatch) {
      reply(fail_text(fmt::format("Command {} not found", name)));
      return;
    }
    app::Call call{name, std::move(args), std::make_shared<MainWindowSink>(weak), app_handle_, reply};
    if (!options_.dispatch(std::move(call))) reply(fail_text(fmt::format("Command {} not found", name)));
    return;
  }
  reply(fail_text(fmt::format("unknown message kind {}", kind)));
}

}  // namespace tessary::shell
