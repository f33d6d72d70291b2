/*
 * Drives real GTK windows with WebKit pages and compares what the page, the widgets and the saved
 * files show. Most of the work passes through run_js, which evaluates script in a view and returns
 * the result as JSON text, and pump_until, which runs the main loop until a condition holds,
 * because focus, geometry and clicks settle asynchronously. The WindowTest cases share one shell
 * with a small test page and test_dispatch, so each has to undo what it changes. The later tests
 * build their own shell in their own home folder, and the EmbeddedPage ones use the real page and
 * commands. A display is required.
 */
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/menu.h"
#include "app/window_state.h"
#include "platform/home_dir.h"
#include "shell/assets.h"
#include "shell/shell_fixture.h"
#include "support/temp_dir.h"

namespace tessary::shell {
namespace {

using testing::pump_until;
using testing::run_js;

// Commands of the test page: "echo" emits two log lines and answers its arguments; "later" answers from
// another thread after an event from there; "help" opens the help window. Others are unknown.
bool test_dispatch(app::Call call) {
  // Both events are emitted before the answer, which lets a test check that the page sees them in
  // that order and ahead of the resolved promise.
  if (call.name == "echo") {
    call.window->emit("backup-log", Json("one"));
    call.window->emit("backup-log", Json("two"));
    call.respond(call.args);
    return true;
  }
  if (call.name == "later") {
    // The call is moved into the closure because the parameter ends when test_dispatch returns,
    // which may be before the detached thread has answered.
    std::thread([call = std::move(call)] {
      call.window->emit("backup-progress", Json{{"n", 1}});
      call.respond(Json{{"done", true}});
    }).detach();
    return true;
  }
  // exit() comes before respond() on purpose: the ShellExit test relies on the answer still
  // reaching the page after the exit was requested.
  if (call.name == "bye") {
    call.app->exit(3);
    call.respond(Json("bye"));
    return true;
  }
  if (call.name == "help") {
    auto shown = app::show_help_window(*call.app);
    call.respond(shown ? Result<Json>(Json(nullptr)) : Result<Json>(fail_text(shown.error())));
    return true;
  }
  // Returning false reports the name as unknown, which the page sees as "Command nope not found"
  // for the name "nope".
  return false;
}

class WindowTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The home override is in place before the shell is created, so nothing
  // is read from or written to the user's own home. A failed ASSERT leaves this function early,
  // perhaps with shell_ still null, which SetUp then turns into a failure of each test.
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    home_ = new testing::TempDir;
    scoped_home_ = new platform::ScopedHomeDir(home_->path());
    ShellOptions options;
    options.context = app::build_context(testing::test_page_assets().table());
    options.dispatch = test_dispatch;
    options.store_path = home_->path() + "/store.json";
    // The shared pointer itself sits on the heap and is not deleted, so no static destructor tears
    // down GTK and WebKit objects while the process exits.
    keep_ = new std::shared_ptr<Shell>(Shell::create(std::move(options)));
    shell_ = keep_->get();
    ASSERT_TRUE(shell_->open_main_window());
    ASSERT_TRUE(testing::wait_loaded(shell_->main_view()));
  }

  // The window lives on to the end of the process; the home override and its folder end with the suite.
  static void TearDownTestSuite() {
    // The override goes first, while the folder it points to still exists.
    delete scoped_home_;
    scoped_home_ = nullptr;
    delete home_;
    home_ = nullptr;
  }

  // Resets the state that tests share through the page: the recorded clicks, the help counter and
  // the focus. The shell learns of the lost focus only after the script has returned, so the next
  // test must not start before the wait is over.
  void SetUp() override {
    ASSERT_NE(shell_, nullptr);
    ASSERT_NE(shell_->main_view(), nullptr);
    run_js(view(), "window.clicks = []; window.helpCalls = 0; document.activeElement.blur(); return 0");
    ASSERT_TRUE(pump_until([] { return !shell_->page_text_has_focus(); }));
  }

  static WebKitWebView* view() { return shell_->main_view(); }

  static inline Shell* shell_ = nullptr;
  static inline std::shared_ptr<Shell>* keep_ = nullptr;
  static inline testing::TempDir* home_ = nullptr;
  static inline platform::ScopedHomeDir* scoped_home_ = nullptr;
};

TEST_F(WindowTest, OpensAtItsSizeAndKeepsItsMinimum) {
  GtkWindow* window = shell_->main_window_widget();
  EXPECT_STREQ(gtk_window_get_title(window), "Tessary");
  int w = 0, h = 0;
  // The size is polled because a new window gets its final size only after some turns of the main
  // loop.
  ASSERT_TRUE(pump_until([&] {
    gtk_window_get_size(window, &w, &h);
    return w == 1020 && h == 720;
  })) << w
      << "x" << h;
  // Asks for less than the minimum, then handles the pending events so that the request has been
  // processed before the size is read. The result must stay at 960 by 660 or above.
  gtk_window_resize(window, 400, 300);
  while (gtk_events_pending()) gtk_main_iteration();
  gtk_window_get_size(window, &w, &h);
  EXPECT_GE(w, 960);
  EXPECT_GE(h, 660);
  // Puts the default size back for the tests that follow on the same window.
  gtk_window_resize(window, 1020, 720);
}

// The listener collects payloads while the command runs, and the returned pair shows them as they
// stood when the promise resolved. An event arriving after its answer would be missing from the
// list. The second part repeats this for an event and an answer sent from another thread.
TEST_F(WindowTest, CommandsRoundTripWithTheirEventsFirst) {
  EXPECT_EQ(run_js(view(), R"(
    const seen = [];
    await window.__TESSARY__.listen('backup-log', (e) => seen.push(e.payload));
    const value = await window.__TESSARY__.invoke('echo', { a: 1 });
    return [seen, value];)"),
            R"([["one","two"],{"a":1}])");
  EXPECT_EQ(run_js(view(), R"(
    const seen = [];
    await window.__TESSARY__.listen('backup-progress', (e) => seen.push(e.payload.n));
    const value = await window.__TESSARY__.invoke('later');
    return [seen, value.done];)"),
            R"([[1],true])");
  EXPECT_EQ(run_js(view(), R"(
    try { await window.__TESSARY__.invoke('nope'); return 'resolved'; } catch (e) { return e; })"),
            R"("Command nope not found")");
}

// The helper yields true only if the call is rejected with a plain string; a call that succeeds,
// or one that throws an Error object, gives false. The second half shows that permitted calls
// still work, so the refusals do not come from a bridge that is down.
TEST_F(WindowTest, PluginCallsAreCheckedAgainstTheCapability) {
  EXPECT_EQ(run_js(view(), R"(
    const refused = async (p, op, args) => {
      try { await window.__TESSARY__.plugin(p, op, args); return false; } catch (e) { return typeof e === 'string'; }
    };
    return [await refused('window', 'setSize', { width: 10, height: 10 }),
            await refused('opener', 'openUrl', { url: 'file:///etc/passwd' }),
            await refused('fs', 'writeTextFile', { path: '/tmp/x', contents: 'x' })];)"),
            "[true,true,true]");
  EXPECT_EQ(run_js(view(), R"(
    await window.__TESSARY__.plugin('window', 'setTitle', { title: 'Neu' });
    return [await window.__TESSARY__.plugin('window', 'title'), await window.__TESSARY__.plugin('app', 'getVersion')];)"),
            R"(["Neu","1.3.2"])");
  // The title is shared state: OpensAtItsSizeAndKeepsItsMinimum expects "Tessary" in whatever
  // order the tests run.
  gtk_window_set_title(shell_->main_window_widget(), "Tessary");
}

// A key that was never set reads as null. The file is compared as a whole, so no other test of
// this suite may put a further key into the shared store.
TEST_F(WindowTest, TheStoreIsSavedAsOneJsonFile) {
  EXPECT_EQ(run_js(view(), R"(
    const store = (op, args) => window.__TESSARY__.plugin('store', op, args);
    await store('set', { key: 'theme', value: 'dark' });
    await store('save', {});
    return [await store('get', { key: 'theme' }), await store('get', { key: 'none' })];)"),
            R"(["dark",null])");
  EXPECT_EQ(testing::read_file(home_->path() + "/store.json"), "{\n  \"theme\": \"dark\"\n}");
}

// Even a fetch from the page's own origin has to be blocked, so the page can reach the program
// only through the bridge.
TEST_F(WindowTest, ThePolicyHeaderBindsThePage) {
  EXPECT_EQ(run_js(view(), R"(
    let evaluated = 'allowed';
    try { eval('1'); } catch (e) { evaluated = 'blocked'; }
    let fetched = 'allowed';
    try { await fetch('/index.html'); } catch (e) { fetched = 'blocked'; }
    return [evaluated, fetched, location.href];)"),
            R"(["blocked","blocked","tessary://localhost/index.html"])");
}

// The custom items of the bar, by id.
std::vector<std::pair<std::string, GtkWidget*>> custom_items(Shell& shell) {
  std::vector<std::pair<std::string, GtkWidget*>> out;
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(shell.main_window_widget()));
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  // The bar is expected as the first child of the window's box. Anything else in that place gives
  // an empty list, which the caller notices by the count.
  GtkWidget* bar = GTK_IS_MENU_BAR(children->data) ? GTK_WIDGET(children->data) : nullptr;
  // Frees just the list cells; the widgets still belong to their container, so the pointers taken
  // from the list stay valid.
  g_list_free(children);
  if (!bar) return out;
  GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* t = tops; t; t = t->next) {
    GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    // Entries without the "tessary-menu-id" data, such as separators, are passed over.
    for (GList* i = items; i; i = i->next)
      if (auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(i->data), "tessary-menu-id")))
        out.emplace_back(id, GTK_WIDGET(i->data));
    g_list_free(items);
  }
  g_list_free(tops);
  return out;
}

// Ten items make nine clicks plus one help call. The clicks are recorded in the order of
// activation, so the expected list also fixes the order of the menu.
TEST_F(WindowTest, MenuItemsClickThePagesButtons) {
  auto items = custom_items(*shell_);
  ASSERT_EQ(items.size(), 10u);
  for (auto& [id, widget] : items) gtk_menu_item_activate(GTK_MENU_ITEM(widget));
  std::string expected = R"([["btn-backup","add-directory","refresh-volumes","btn-restore",)"
                         R"("btn-restore-test","show-files","copy-log","save-log","clear-log"],1])";
  std::string got;
  // Each activation reaches the page later, so the script is repeated until the whole record
  // matches; the last value read is printed if it never does.
  ASSERT_TRUE(pump_until([&] {
    got = run_js(view(), "return [window.clicks, window.helpCalls]");
    return got == expected;
  })) << got;
}

// Builds a key press by hand with the fields that GTK's key handling looks at. The caller owns the
// event and frees it with gdk_event_free.
GdkEvent* key_event(GtkWidget* widget, guint keyval, GdkModifierType state) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free drops a reference on the window, so the event needs one of its own; otherwise
  // the widget's window would lose a reference with each key.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.state = state;
  event->key.keyval = keyval;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  // Looks up a physical key that produces the keyval in the current layout and takes the first
  // match. If there is none, the keycode stays 0 from gdk_event_new.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys,
                                        &n) &&
      n) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  return event;
}

// Hands the events straight to GTK instead of queueing them, so the handlers have run when this
// returns. The release is a copy with its own window reference, which is why both events are
// freed.
void press(GtkWidget* widget, guint keyval, GdkModifierType state) {
  GdkEvent* down = key_event(widget, keyval, state);
  gtk_main_do_event(down);
  GdkEvent* up = gdk_event_copy(down);
  up->type = GDK_KEY_RELEASE;
  gtk_main_do_event(up);
  gdk_event_free(down);
  gdk_event_free(up);
}

// One shortcut has two meanings. With a text field focused, Ctrl+V must paste and click nothing;
// without one it must act as the menu shortcut of btn-restore-test.
TEST_F(WindowTest, CtrlVPastesIntoAFocusedFieldAndVerifiesElsewhere) {
  GtkWidget* window = GTK_WIDGET(shell_->main_window_widget());
  gtk_widget_grab_focus(GTK_WIDGET(view()));
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "pasted text", -1);

  run_js(view(), "document.getElementById('field').focus(); return 0");
  // The shell decides by its own idea of the focus, which lags behind the page. Pressing before it
  // has caught up would test the other branch.
  ASSERT_TRUE(pump_until([] { return shell_->page_text_has_focus(); }));
  press(window, GDK_KEY_v, GDK_CONTROL_MASK);
  std::string got;
  ASSERT_TRUE(pump_until([&] {
    got = run_js(view(), "return [document.getElementById('field').value, window.clicks]");
    // Ends the wait on any change, a paste or a click, so a wrong reaction shows up in the
    // comparison below instead of as a timeout.
    return got != R"(["",[]])";
  })) << got;
  EXPECT_EQ(got, R"(["pasted text",[]])");

  run_js(view(), "document.getElementById('field').blur(); return 0");
  ASSERT_TRUE(pump_until([] { return !shell_->page_text_has_focus(); }));
  press(window, GDK_KEY_v, GDK_CONTROL_MASK);
  ASSERT_TRUE(pump_until([&] {
    got = run_js(view(), "return window.clicks");
    return got != "[]";
  }));
  EXPECT_EQ(got, R"(["btn-restore-test"])");
}

// The help page must find neither the __TESSARY__ object nor the raw message handler, so it has no
// way to send a command.
TEST_F(WindowTest, TheHelpWindowOpensOnceAndCanCallNoPlugin) {
  EXPECT_EQ(run_js(view(), "return await window.__TESSARY__.invoke('help')"), "null");
  GtkWindow* help = shell_->help_window_widget();
  ASSERT_NE(help, nullptr);
  EXPECT_STREQ(gtk_window_get_title(help), "Tessary - Hilfe");
  ASSERT_TRUE(testing::wait_loaded(shell_->help_view()));
  EXPECT_EQ(
      run_js(shell_->help_view(),
             "return [typeof window.__TESSARY__, typeof (window.webkit && window.webkit.messageHandlers && "
             "window.webkit.messageHandlers.tessary), document.title]"),
      R"(["undefined","undefined","Hilfe"])");
  // A second request succeeds but keeps the same widget instead of opening another window.
  ASSERT_TRUE(shell_->show_help_window());
  EXPECT_EQ(shell_->help_window_widget(), help);
  // Destroying the window must clear the shell's pointer, since a stale one would be handed out by
  // the next call. The exit status stays empty because closing the help does not end the
  // application.
  gtk_widget_destroy(GTK_WIDGET(help));
  EXPECT_EQ(shell_->help_window_widget(), nullptr);
  EXPECT_FALSE(shell_->exit_status());
}

// The geometry is saved before the shell is created, in a home of its own, so the values can only
// come from the file. The home folder is declared before the override so that the override is
// undone first.
TEST(SavedGeometry, IsAppliedToTheNewWindow) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  testing::TempDir home;
  platform::ScopedHomeDir scoped(home.path());
  ASSERT_TRUE(app::save_window_state(1100, 760, 30, 40));
  ShellOptions options;
  options.context = app::build_context(testing::test_page_assets().table());
  options.dispatch = test_dispatch;
  auto shell = Shell::create(std::move(options));
  ASSERT_TRUE(shell->open_main_window());
  int w = 0, h = 0, x = 0, y = 0;
  EXPECT_TRUE(pump_until([&] {
    gtk_window_get_size(shell->main_window_widget(), &w, &h);
    gtk_window_get_position(shell->main_window_widget(), &x, &y);
    return w == 1100 && h == 760 && x == 30 && y == 40;
  })) << w
      << "x" << h << " at " << x << "," << y;
}

// Covers the order used by "bye", where exit(3) precedes the answer: the promise must still
// resolve, and the status 3 is visible afterwards. A shell of its own is used because this one is
// finished after the call.
TEST(ShellExit, TheCallIsAnsweredBeforeTheApplicationEnds) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  testing::TempDir home;
  platform::ScopedHomeDir scoped(home.path());
  ShellOptions options;
  options.context = app::build_context(testing::test_page_assets().table());
  options.dispatch = test_dispatch;
  auto shell = Shell::create(std::move(options));
  ASSERT_TRUE(shell->open_main_window());
  ASSERT_TRUE(testing::wait_loaded(shell->main_view()));
  EXPECT_EQ(run_js(shell->main_view(), "return await window.__TESSARY__.invoke('bye')"), R"("bye")");
  EXPECT_TRUE(pump_until([&] { return shell->exit_status() == 3; }));
}

// Carries the result of an asynchronous snapshot back to the waiting test. done is kept apart from
// surface because a failed snapshot also completes, but with a null surface. The job lives on the
// test's stack and has to outlast the callback.
struct SnapshotJob {
  bool done = false;
  cairo_surface_t* surface = nullptr;
};

// The error argument is null, so a failure is seen only as a null surface. The caller owns the
// surface and destroys it.
void snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<SnapshotJob*>(data);
  job->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  job->done = true;
}

// A shell showing the embedded page with the real commands, once the page has loaded; null on failure.
std::shared_ptr<Shell> open_embedded_page() {
  ShellOptions options;
  options.context = app::build_context(embedded_assets());
  options.dispatch = app::dispatch;
  auto shell = Shell::create(std::move(options));
  // The returned pointer holds the shell; the caller keeps it for as long as it uses the view or
  // the window.
  if (!shell->open_main_window() || !testing::wait_loaded(shell->main_view())) return nullptr;
  return shell;
}

// The embedded page in a home folder of its own.
class EmbeddedPage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run"; }

  // Declared ahead of scoped, whose initialiser needs the path. Members are destroyed in reverse,
  // so the override ends before the folder goes.
  testing::TempDir home;
  platform::ScopedHomeDir scoped{home.path()};
};

TEST_F(EmbeddedPage, IsServedShownAndTalksToTheBackend) {
  auto shell = open_embedded_page();
  ASSERT_TRUE(shell);
  EXPECT_EQ(run_js(shell->main_view(), "return document.querySelectorAll('body *').length > 0"), "true");
  EXPECT_EQ(run_js(shell->main_view(), "return (await window.__TESSARY__.invoke('load_config')).profile_id"),
            "\"standard\"");
  // Writes a window state through the bridge and reads it back, and checks that the page is told
  // the temporary home and not the real one.
  EXPECT_EQ(
      run_js(shell->main_view(),
             "await window.__TESSARY__.invoke('save_window_state', { width: 1000, height: 700, x: 5, y: 6 });"
             "const s = await window.__TESSARY__.invoke('get_window_state');"
             "return [await window.__TESSARY__.invoke('get_home_dir'), s.width, s.height, s.x, s.y]"),
      fmt::format(R"(["{}",1000,700,5,6])", home.path()));
  // At the default size nothing scrolls sideways, also with a long line and a long path in the log and the
  // progress text; the words of the line stay whole (a word broken over two lines has two boxes).
  EXPECT_EQ(run_js(shell->main_view(), R"js(
      const text = 'Einträge wurden geprüft und übernommen '.repeat(8);
      const log = document.getElementById('log-output');
      const message = document.getElementById('progress-message');
      const path = `/Volumes/Backup/${'Verzeichnis'.repeat(40)}/Datei.txt`;
      log.append(`${text}\n`, `${path}\n`);
      message.textContent = `${text}${path}`;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const broken = (node) => [...node.textContent.matchAll(/\S+/g)].filter((m) => {
        const range = document.createRange();
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        return [...range.getClientRects()].filter((r) => r.width > 0).length > 1;
      }).map((m) => m[0]).filter((word) => word !== path);
      const page = document.documentElement;
      return [page.scrollWidth - page.clientWidth, log.scrollWidth - log.clientWidth,
              broken(log.childNodes[log.childNodes.length - 2]), broken(message.firstChild)])js"),
            "[0,0,[],[]]");

  SnapshotJob job;
  webkit_web_view_get_snapshot(shell->main_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapshot_done, &job);
  ASSERT_TRUE(pump_until([&] { return job.done; }));
  ASSERT_NE(job.surface, nullptr);
  std::string png = std::string(TESSARY_SHELL_ARTEFACTS) + "/screenshot.png";
  EXPECT_EQ(cairo_surface_write_to_png(job.surface, png.c_str()), CAIRO_STATUS_SUCCESS);
  // Cairo may hold back drawing, so the surface is flushed before its pixels are read directly.
  cairo_surface_flush(job.surface);
  int width = cairo_image_surface_get_width(job.surface);
  int height = cairo_image_surface_get_height(job.surface);
  int stride = cairo_image_surface_get_stride(job.surface);
  const unsigned char* data = cairo_image_surface_get_data(job.surface);
  // Looks at every fourth pixel of every fourth row. A pixel takes 4 bytes, so samples in a row
  // are 16 bytes apart, and rows are reached by the stride, which can exceed width * 4. An empty
  // page would give about one colour, whereas more than 8 means that something was drawn.
  std::set<std::uint32_t> colours;
  for (int y = 0; y < height; y += 4)
    for (int x = 0; x < width; x += 4)
      colours.insert(*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4));
  EXPECT_GT(width, 900);
  EXPECT_GT(colours.size(), 8u) << "the page looks blank";
  cairo_surface_destroy(job.surface);
}

// Moving alone (no resize) is saved by the page, and the next window opens at that place.
TEST_F(EmbeddedPage, AMovedWindowOpensAtTheSamePlaceNextTime) {
  {
    auto shell = open_embedded_page();
    ASSERT_TRUE(shell);
    // The page subscribes 200 ms after its script ran; a longer timer set after the load fires after that.
    run_js(shell->main_view(), "await new Promise((r) => setTimeout(r, 300)); return 0");
    int w = 0, h = 0;
    // The size is read before the move and compared with the saved one later, since saving a new
    // position must not change the size.
    gtk_window_get_size(shell->main_window_widget(), &w, &h);
    gtk_window_move(shell->main_window_widget(), 40, 30);
    std::optional<app::WindowState> saved;
    // The page saves on its own after the move, so the stored state is polled until it holds 40
    // and 30. If that never happens, the message tells a wrong position from a missing record.
    EXPECT_TRUE(pump_until([&] {
      saved = app::get_window_state();
      return saved && saved->x == 40 && saved->y == 30;
    })) << (saved ? fmt::format("{},{}", saved->x, saved->y) : "nothing saved");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->width, static_cast<std::uint32_t>(w));
    EXPECT_EQ(saved->height, static_cast<std::uint32_t>(h));
    // Closes the first window before the second is opened, so the position found below belongs to
    // a window built from the saved state.
    gtk_widget_destroy(GTK_WIDGET(shell->main_window_widget()));
  }
  auto again = open_embedded_page();
  ASSERT_TRUE(again);
  int x = 0, y = 0;
  EXPECT_TRUE(pump_until([&] {
    gtk_window_get_position(again->main_window_widget(), &x, &y);
    return x == 40 && y == 30;
  })) << x
      << "," << y;
}

}  // namespace
}  // namespace tessary::shell
