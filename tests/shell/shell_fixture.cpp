/*
 * Runs the GTK main loop by hand so that window tests can wait for results that arrive as
 * callbacks. Running a script starts an asynchronous call and pumps the loop until its callback
 * has stored the answer; waiting for a page repeats such scripts from inside another pump, so the
 * loops nest. The pages come from an in-memory table of Brotli-compressed texts, built once and
 * shared by the tests.
 */
#include "shell/shell_fixture.h"

#include <brotli/encode.h>

#include <chrono>

namespace tessary::testing {

bool pump_until(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A blocking iteration waits for some event; this one comes even when nothing else does, so that the
  // bound is looked at.
  const guint wake = g_timeout_add(
      100, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  bool held = true;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) {
      held = false;
      break;
    }
    // Takes pending events without blocking and blocks only if there were none, so the condition
    // is checked again after each step.
    g_main_context_iteration(nullptr, FALSE) || g_main_context_iteration(nullptr, TRUE);
  }
  // The timer repeats until it is removed, so it must go on both ways out of the loop.
  g_source_remove(wake);
  return held;
}

namespace {

struct JsResult {
  bool done = false;
  std::string text;
};

void call_finished(GObject* source, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<JsResult*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // A null value means that the call failed, for example because the script threw.
  if (!value) {
    out->text = std::string("error: ") + (error ? error->message : "?");
    g_clear_error(&error);
  } else {
    char* json = jsc_value_to_json(value, 0);
    // A value without a JSON form, such as undefined, gives null here. The JSON text and the value
    // both belong to the caller and are released below.
    out->text = json ? json : "undefined";
    g_free(json);
    g_object_unref(value);
  }
  // Set last, because the waiting pump stops as soon as it sees this.
  out->done = true;
}

}  // namespace

std::string run_js(WebKitWebView* view, const std::string& body) {
  JsResult out;
  webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()),
                                                 nullptr, nullptr, nullptr, nullptr, call_finished, &out);
  if (!pump_until([&] { return out.done; })) return "timeout";
  return out.text;
}

bool wait_loaded(WebKitWebView* view) {
  return pump_until([&] {
    // A view that has not started loading is not loading either, so the script also checks the
    // page's state and origin. Results are JSON text, hence the quotes inside the expected string.
    return !webkit_web_view_is_loading(view) &&
           run_js(view, "return document.readyState + ' ' + location.origin") ==
               "\"complete tessary://localhost\"";
  });
}

void FixtureAssets::add(std::string key, const std::string& text) {
  std::string packed(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  // Holds the room available going in and the compressed length coming out, to which the buffer is
  // then cut.
  size_t size = packed.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size,
                        reinterpret_cast<uint8_t*>(packed.data()));
  packed.resize(size);
  files_.emplace_back(std::move(key), std::move(packed));
  // The original length is kept separately for the table.
  sizes_.push_back(text.size());
}

// Builds the entries anew on each call. They point into the stored strings, which another add()
// may move, so take the table after the last one.
app::AssetTable FixtureAssets::table() {
  assets_.clear();
  for (size_t i = 0; i < files_.size(); ++i)
    assets_.push_back(
        {files_[i].first,
         std::span(reinterpret_cast<const unsigned char*>(files_[i].second.data()), files_[i].second.size()),
         sizes_[i]});
  return {assets_, {}};
}

FixtureAssets& test_page_assets() {
  // Never deleted, so the pages stay valid until the process ends.
  static FixtureAssets* assets = [] {
    auto* a = new FixtureAssets;
    std::string buttons;
    for (const char* id : {"btn-backup", "add-directory", "refresh-volumes", "btn-restore",
                           "btn-restore-test", "show-files", "copy-log", "save-log", "clear-log"})
      buttons += std::string("<button id=\"") + id + "\">" + id + "</button>\n";
    a->add("/index.html",
           "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title>"
           "<script src=\"/assets/page.js\"></script></head><body style=\"background:#204080\">" +
               buttons + "<input id=\"field\" type=\"text\"></body></html>");
    // The listener sits on the document, so it works although the script runs before the buttons
    // exist.
    a->add("/assets/page.js",
           "window.clicks = []; window.helpCalls = 0;\n"
           "window.showHelp = () => { window.helpCalls++; };\n"
           "document.addEventListener('click', (e) => { if (e.target.id) window.clicks.push(e.target.id); "
           "});\n");
    a->add("/help.html",
           "<!doctype html><html><head><title>Hilfe</title></head><body><h1>Hilfe</h1></body></html>");
    return a;
  }();
  return *assets;
}

}  // namespace tessary::testing
