/*
 * Answers the page's plugin calls: call asks the capability first, then finds the plugin by name
 * in table_ and hands it the operation, the JSON arguments and the reply. Quick operations reply
 * before returning; a dialog keeps the reply in a heap job until its response signal, and the
 * updater keeps it in a detached thread that posts the answer back to the UI thread. The key-value
 * store lives in store_, read from disk once in the constructor and written by its save operation.
 * An update check leaves its release in found_, which a later install reads.
 */
#include "shell/plugins.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <thread>

#include "app/context.h"
#include "app/startup.h"
#include "app/window_state.h"
#include "common/file_read.h"
#include "common/path.h"
#include "services/durable.h"
#include "shell/shell.h"
#include "shell/ui_queue.h"

namespace tessary::shell {

namespace {

// Gives fallback for a missing key, a value that is not a string, or args that is no object. An
// empty string that is present stays empty: okLabel "" yields "", while okLabel 5 yields the
// fallback.
std::string str_arg(const Json& args, const char* key, std::string fallback = {}) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Counts a JSON true and nothing else; the string "true" and the number 1 read as false.
bool bool_arg(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

Result<Json> unknown(const std::string& plugin, const std::string& op) {
  return fail_text(fmt::format("unknown plugin operation {}.{}", plugin, op));
}

Result<Json> done(const Status& s) {
  if (!s) return fail_text(s.error());
  return Json(nullptr);
}

// Answers a dialog's response once, then frees what it holds.
struct ChooserJob {
  PluginReply reply;
  // Shapes the answer: true gives the page an array even for one file, false a plain path string.
  bool multiple = false;
  bool saving = false;
  // Weak, because the dialog can still be open when the Shell ends; the response then skips the
  // capability.
  std::weak_ptr<Shell> shell;
};

// Runs on the chooser's response signal and replies on accept and cancel alike, with null for
// cancel, so the page's promise does not hang. Each chosen path is first allowed in the
// capability, because a later call such as writeTextFile is checked against it.
void chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<ChooserJob*>(data);
  Json value = nullptr;
  auto shell = job->shell.lock();
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json list = Json::array();
    for (GSList* f = files; f; f = f->next) {
      std::string path = static_cast<char*>(f->data);
      if (shell) {
        if (job->saving)
          shell->capability().allow_saved_path(path);
        else
          shell->capability().allow_picked_path(path);
      }
      list.push_back(path);
    }
    g_slist_free_full(files, g_free);
    if (job->multiple)
      value = list;
    else if (!list.empty())
      value = list[0];
  }
  job->reply(value);
  delete job;
  g_object_unref(dialog);
}

struct MessageJob {
  PluginReply reply;
  bool question = false;
};

// Closing the box by its title bar arrives here too, with a response other than OK or Yes, so a
// question then answers false.
void message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<MessageJob*>(data);
  if (job->question)
    job->reply(Json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
  else
    job->reply(Json(nullptr));
  delete job;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

}  // namespace

// Registers in the order of app::kPluginOrder, skipping names without a handler here, then adds
// window and app. The handlers capture this, so the object must stay at its address while table_
// is in use.
Plugins::Plugins(Shell& shell) : shell_(shell) {
  for (auto name : app::kPluginOrder) {
    std::string n(name);
    if (n == "opener") add(n, [this](auto& op, auto& a, auto r) { opener(op, a, std::move(r)); });
    if (n == "dialog") add(n, [this](auto& op, auto& a, auto r) { dialog(op, a, std::move(r)); });
    if (n == "fs") add(n, [this](auto& op, auto& a, auto r) { fs(op, a, std::move(r)); });
    // The shell plugin's scope allows no program; the capability refuses every call first.
    if (n == "shell") add(n, [](auto& op, auto&, auto r) { r(unknown("shell", op)); });
    if (n == "notification") add(n, [this](auto& op, auto& a, auto r) { notification(op, a, std::move(r)); });
    if (n == "store") add(n, [this](auto& op, auto& a, auto r) { store(op, a, std::move(r)); });
    if (n == "updater") add(n, [this](auto& op, auto& a, auto r) { update(op, a, std::move(r)); });
  }
  add("window", [this](auto& op, auto& a, auto r) { window(op, a, std::move(r)); });
  add("app", [this](auto& op, auto& a, auto r) { application(op, a, std::move(r)); });

  if (const auto& path = shell_.options().store_path; !path.empty()) {
    // A file that is missing, unreadable, invalid JSON or not an object leaves store_ as the empty
    // object, which the store operations rely on.
    if (auto text = files::read_all(path)) {
      if (auto parsed = json::parse(*text); parsed && parsed->is_object()) store_ = *parsed;
    }
  }
}

void Plugins::add(std::string name, PluginOperation op) {
  order_.push_back(name);
  table_.emplace(std::move(name), std::move(op));
}

void Plugins::call(const std::string& plugin, const std::string& operation, const Json& args,
                   const std::string& window_label, bool local_page, PluginReply reply) {
  // The check comes before the lookup, so a refused call gets the refusal even when the plugin
  // does not exist, and no handler sees it.
  if (auto allowed = shell_.capability().check({plugin, operation, args, window_label, local_page});
      !allowed) {
    reply(fail_text(allowed.error()));
    return;
  }
  auto it = table_.find(plugin);
  if (it == table_.end()) {
    reply(unknown(plugin, operation));
    return;
  }
  it->second(operation, args, std::move(reply));
}

void Plugins::opener(const std::string& op, const Json& args, PluginReply reply) {
  if (op == "openUrl") return reply(done(app::start_open({str_arg(args, "url")})));
  if (op == "revealItemInDir") return reply(done(app::start_open({"-R", str_arg(args, "path")})));
  reply(unknown("opener", op));
}

// Builds the dialog, shows it and returns at once; the reply moves into a heap job that the
// response handler answers and frees. An unknown operation replies straight away.
void Plugins::dialog(const std::string& op, const Json& args, PluginReply reply) {
  GtkWindow* parent = shell_.main_window_widget();
  std::string title = str_arg(args, "title");
  if (op == "open" || op == "save") {
    bool saving = op == "save";
    bool directory = bool_arg(args, "directory");
    auto action = saving ? GTK_FILE_CHOOSER_ACTION_SAVE
                         : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), parent, action, saving ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, !saving && bool_arg(args, "multiple"));
    if (saving) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    std::string def = str_arg(args, "defaultPath");
    // defaultPath is used in one of three ways: an existing folder is opened, a bare name such as
    // "report.txt" in a save dialog becomes the suggested name, and otherwise, as with
    // "/tmp/report.txt", the file path is preset.
    if (!def.empty()) {
      if (std::filesystem::is_directory(def))
        gtk_file_chooser_set_current_folder(fc, def.c_str());
      else if (saving && def.find('/') == std::string::npos)
        gtk_file_chooser_set_current_name(fc, def.c_str());
      else
        gtk_file_chooser_set_filename(fc, def.c_str());
    }
    if (args.is_object() && args.contains("filters") && args["filters"].is_array()) {
      for (const auto& f : args["filters"]) {
        // The new filter has a floating reference that gtk_file_chooser_add_filter takes over, so
        // it is not released here. The extension "json" becomes the pattern "*.json".
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, str_arg(f, "name").c_str());
        if (f.is_object() && f.contains("extensions") && f["extensions"].is_array())
          for (const auto& e : f["extensions"])
            if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(fc, filter);
      }
    }
    auto* job = new ChooserJob{std::move(reply), !saving && bool_arg(args, "multiple"), saving,
                               shell_.weak_from_this()};
    g_signal_connect(chooser, "response", G_CALLBACK(chooser_response), job);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return;
  }
  if (op == "message" || op == "ask" || op == "confirm") {
    bool question = op != "message";
    // The message goes through "%s", so a percent sign in the page's text is not read as a format
    // directive.
    GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, message_type(str_arg(args, "kind")),
                                            GTK_BUTTONS_NONE, "%s", str_arg(args, "message").c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    if (question) {
      gtk_dialog_add_button(GTK_DIALOG(box),
                            str_arg(args, "cancelLabel", op == "ask" ? "No" : "Cancel").c_str(),
                            GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(box), str_arg(args, "okLabel", op == "ask" ? "Yes" : "Ok").c_str(),
                            GTK_RESPONSE_OK);
    } else {
      gtk_dialog_add_button(GTK_DIALOG(box), str_arg(args, "okLabel", "Ok").c_str(), GTK_RESPONSE_OK);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    auto* job = new MessageJob{std::move(reply), question};
    g_signal_connect(box, "response", G_CALLBACK(message_response), job);
    gtk_widget_show_all(box);
    return;
  }
  reply(unknown("dialog", op));
}

void Plugins::fs(const std::string& op, const Json& args, PluginReply reply) {
  // The capability admits only a path chosen in the save dialog.
  if (op == "writeTextFile")
    return reply(
        done(backup::atomic_write(paths::normalize(str_arg(args, "path")), str_arg(args, "contents"))));
  reply(unknown("fs", op));
}

void Plugins::notification(const std::string& op, const Json& args, PluginReply reply) {
  if (op == "isPermissionGranted") return reply(Json(true));
  if (op == "requestPermission") return reply(Json("granted"));
  if (op == "send") {
    GApplication* application = g_application_get_default();
    // The first notification creates the application object and later ones reuse it. NON_UNIQUE
    // registers it without claiming the identifier for a single instance, and it must be
    // registered before it can send.
    if (!application) {
      application = g_application_new(std::string(app::kIdentifier).c_str(), G_APPLICATION_NON_UNIQUE);
      GError* error = nullptr;
      if (!g_application_register(application, nullptr, &error)) {
        std::string text =
            fmt::format("Notifications are unavailable: {}", error ? error->message : "no session");
        g_clear_error(&error);
        g_object_unref(application);
        return reply(fail_text(text));
      }
      // g_application_set_default takes no reference, so the one from g_application_new is kept
      // for the rest of the process.
      g_application_set_default(application);
    }
    GNotification* note = g_notification_new(str_arg(args, "title").c_str());
    g_notification_set_body(note, str_arg(args, "body").c_str());
    g_application_send_notification(application, nullptr, note);
    g_object_unref(note);
    return reply(Json(nullptr));
  }
  reply(unknown("notification", op));
}

// Works on store_ in memory; save alone writes the file, so changes made since the last save are
// lost when the program ends.
void Plugins::store(const std::string& op, const Json& args, PluginReply reply) {
  std::string key = str_arg(args, "key");
  if (op == "get") return reply(store_.contains(key) ? store_[key] : Json(nullptr));
  if (op == "set") {
    // A set without a value stores null: get then returns null as for a missing key, but has
    // returns true.
    store_[key] = args.is_object() && args.contains("value") ? args["value"] : Json(nullptr);
    return reply(Json(nullptr));
  }
  if (op == "has") return reply(Json(store_.contains(key)));
  if (op == "delete") return reply(Json(store_.erase(key) > 0));
  if (op == "clear" || op == "reset") {
    store_ = Json::object();
    return reply(Json(nullptr));
  }
  if (op == "keys" || op == "values" || op == "entries") {
    Json out = Json::array();
    for (const auto& [k, v] : store_.items()) {
      if (op == "keys") out.push_back(k);
      if (op == "values") out.push_back(v);
      if (op == "entries") out.push_back(Json::array({k, v}));
    }
    return reply(out);
  }
  if (op == "length") return reply(Json(store_.size()));
  // The file was read in the constructor, so these succeed without rereading it and keep unsaved
  // changes.
  if (op == "load" || op == "reload") return reply(Json(nullptr));
  if (op == "save") {
    const auto& path = shell_.options().store_path;
    if (path.empty()) return reply(fail_text("Could not determine home directory"));
    std::error_code ignored;
    std::filesystem::create_directories(*paths::parent(path), ignored);
    return reply(done(backup::atomic_write(path, json::pretty(store_))));
  }
  reply(unknown("store", op));
}

// Runs the network work on a detached thread, so the UI loop keeps going. The threads capture
// copies and shared or weak pointers instead of this, because they can outlive the Plugins object.
void Plugins::update(const std::string& op, const Json&, PluginReply reply) {
  auto settings = shell_.options().context.updater;
  auto fetch = shell_.options().fetch;
  if (!fetch) return reply(fail_text("The updater has no way to fetch updates"));
  if (op == "check") {
    std::thread([slot = found_, settings, fetch, reply = std::move(reply)] {
      auto found = updater::check(settings, app::kVersion, fetch);
      Result<Json> value = fail_text(found ? std::string() : found.error());
      if (found) {
        std::lock_guard lock(slot->mutex);
        // Stores an empty result too, so a check that finds nothing clears the release of an
        // earlier one.
        slot->release = *found;
        value = *found ? updater::release_json(**found) : Json(nullptr);
      }
      post_to_ui([reply, value] { reply(value); });
    }).detach();
    return;
  }
  if (op == "downloadAndInstall" || op == "download" || op == "install") {
    std::optional<updater::Release> release;
    {
      // Copies the release out, so the lock is not held during the download and a check can store
      // its result meanwhile.
      std::lock_guard lock(found_->mutex);
      release = found_->release;
    }
    if (!release) return reply(fail_text("No update has been found to install"));
    std::weak_ptr<Shell> weak = shell_.weak_from_this();
    std::string exe = shell_.options().executable;
    std::thread([weak, settings, fetch, exe, release = *release, reply = std::move(reply)] {
      bool started = false;
      // Called with the size of a chunk; the first call also sends Started. With a total of 300
      // and chunks of 200 and 100 the page gets Started with 300, Progress 200, Progress 100, and
      // Finished once the install has succeeded. An unknown total is sent as null.
      auto progress = [&](std::optional<std::uint64_t> total, std::uint64_t chunk) {
        auto shell = weak.lock();
        if (!shell) return;
        if (!started) {
          started = true;
          Json data = Json::object();
          data["contentLength"] = total ? Json(*total) : Json(nullptr);
          shell->emit_event("updater-progress", Json{{"event", "Started"}, {"data", data}});
        }
        shell->emit_event("updater-progress",
                          Json{{"event", "Progress"}, {"data", Json{{"chunkLength", chunk}}}});
      };
      auto installed = updater::download_and_install(settings, release, fetch, exe, progress);
      if (installed)
        if (auto shell = weak.lock())
          shell->emit_event("updater-progress", Json{{"event", "Finished"}, {"data", Json::object()}});
      Result<Json> value =
          installed ? Result<Json>(Json(nullptr)) : Result<Json>(fail_text(installed.error()));
      post_to_ui([reply, value] { reply(value); });
    }).detach();
    return;
  }
  reply(unknown("updater", op));
}

void Plugins::window(const std::string& op, const Json& args, PluginReply reply) {
  GtkWindow* w = shell_.main_window_widget();
  if (!w) return reply(fail_text("window not found"));
  // GTK counts in logical pixels; the sizes and positions below are multiplied to device pixels,
  // so 800 by 600 at scale 2 is reported as 1600 by 1200.
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  if (op == "title") return reply(Json(gtk_window_get_title(w) ? gtk_window_get_title(w) : ""));
  if (op == "setTitle") {
    gtk_window_set_title(w, str_arg(args, "title").c_str());
    return reply(Json(nullptr));
  }
  if (op == "innerSize" || op == "outerSize") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return reply(Json{{"width", width * scale}, {"height", height * scale}});
  }
  if (op == "outerPosition" || op == "innerPosition") {
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    return reply(Json{{"x", x * scale}, {"y", y * scale}});
  }
  if (op == "scaleFactor") return reply(Json(scale));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  // A window that has not been realized has no GdkWindow; zero flags then read as neither
  // minimized nor fullscreen.
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  if (op == "isMaximized") return reply(Json(gtk_window_is_maximized(w) == TRUE));
  if (op == "isMinimized") return reply(Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0));
  if (op == "isFullscreen") return reply(Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0));
  if (op == "isFocused") return reply(Json(gtk_window_is_active(w) == TRUE));
  if (op == "isVisible") return reply(Json(gtk_widget_get_visible(GTK_WIDGET(w)) == TRUE));
  if (op == "isResizable") return reply(Json(gtk_window_get_resizable(w) == TRUE));
  if (op == "isDecorated") return reply(Json(gtk_window_get_decorated(w) == TRUE));
  if (op == "isClosable" || op == "isEnabled") return reply(Json(true));
  if (op == "isAlwaysOnTop") return reply(Json(false));
  if (op == "theme") return reply(Json(nullptr));
  if (op == "toggleMaximize") {
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
    return reply(Json(nullptr));
  }
  reply(unknown("window", op));
}

void Plugins::application(const std::string& op, const Json&, PluginReply reply) {
  if (op == "getVersion") return reply(Json(std::string(app::kVersion)));
  if (op == "getName") return reply(Json(std::string(app::kProductName)));
  if (op == "getIdentifier") return reply(Json(std::string(app::kIdentifier)));
  reply(unknown("app", op));
}

}  // namespace tessary::shell
