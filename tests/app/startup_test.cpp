/*
 * Checks the steps between launch and a usable window, together with the menu tables behind it.
 * The set-up hook runs against a fake shell that logs its calls in order, with the saved window
 * state read from a temporary home folder. Other tests build the application context on its own
 * thread, run the sweep for leftovers of an earlier run with a fake tool, and compare plugins and
 * menu items with fixed lists. Scoped overrides have to be in place before the code under test
 * looks up a path or a tool.
 */
#include "app/startup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/menu.h"
#include "app/window_state.h"
#include "platform/home_dir.h"
#include "platform/temp_dir.h"
#include "services/operation_guard.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace tessary::app {
namespace {

// One object plays both the shell and its window, so calls through either interface land in the
// same list and their relative order can be compared.
struct FakeShell : ShellSetup, MainWindowGeometry {
  std::vector<std::string> steps;
  bool has_window = true;
  bool menu_fails = false;
  MainWindowGeometry* main_window() override { return has_window ? this : nullptr; }
  void set_inner_size(std::uint32_t w, std::uint32_t h) override {
    steps.push_back(fmt::format("size {}x{}", w, h));
  }
  void set_outer_position(std::int32_t x, std::int32_t y) override {
    steps.push_back(fmt::format("move {},{}", x, y));
  }
  Status build_menu() override {
    // Logged before the failure is decided, so a menu that fails to build still shows up in the
    // steps.
    steps.push_back("menu");
    if (menu_fails) return fail_text("no menu");
    return {};
  }
  void install_menu_handler() override { steps.push_back("handler"); }
};

struct HookCase {
  const char* name;
  const char* file;  // nullptr: no window-state file
  std::vector<std::string> steps;
};

class SetupHook : public ::testing::TestWithParam<HookCase> {};

TEST_P(SetupHook, AppliesTheSavedGeometryBeforeTheMenu) {
  testing::TempDir home;
  platform::ScopedHomeDir scoped(home.path());
  // The path is resolved through the scoped home folder, so this line depends on the override
  // above. With a null file nothing is written and the hook finds no saved state.
  if (GetParam().file) testing::write_file(get_window_state_path(), GetParam().file);
  FakeShell shell;
  ASSERT_TRUE(run_setup_hook(shell));
  EXPECT_EQ(shell.steps, GetParam().steps);
}

// The arrays hold width, height, x and y. A width of 959 is one short of the 960 that the next
// case applies, so the size is dropped while the move to 100,50 still happens. Positions are
// passed on as stored, even -5000,9000. An unparsable file behaves like an absent one: start-up
// goes on with the menu.
INSTANTIATE_TEST_SUITE_P(
    States, SetupHook,
    ::testing::Values(
        HookCase{"TooNarrowOnlyMoves", "[959, 800, 100, 50]", {"move 100,50", "menu", "handler"}},
        HookCase{"MinimumIsApplied", "[960, 660, 0, 0]", {"size 960x660", "move 0,0", "menu", "handler"}},
        HookCase{"OffScreenPositionAsStored",
                 "[1200, 800, -5000, 9000]",
                 {"size 1200x800", "move -5000,9000", "menu", "handler"}},
        HookCase{"NoFile", nullptr, {"menu", "handler"}}, HookCase{"BrokenFile", "{", {"menu", "handler"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetupHookFailure, AFailingMenuFailsStartUpWithoutAHandler) {
  testing::TempDir home;
  platform::ScopedHomeDir scoped(home.path());
  FakeShell shell;
  shell.menu_fails = true;
  // Without a window there is no geometry to apply, yet the menu is still attempted. Its error
  // must come back unchanged, and no handler may be installed for a menu that does not exist.
  shell.has_window = false;
  EXPECT_EQ(run_setup_hook(shell), fail_text("no menu"));
  EXPECT_EQ(shell.steps, (std::vector<std::string>{"menu"}));
}

TEST(ContextThread, BuildsOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  auto ctx = build_context_on_thread([&] {
    // The builder runs on the new thread, so pthread_self() here names that thread and the size
    // read is the one it really got. The attribute object has to be destroyed after use.
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return build_context({});
  });
  ASSERT_TRUE(ctx);
  // A range is tested because the system may round the requested size up; the upper bound still
  // rules out a far larger stack.
  EXPECT_GE(stack, kContextThreadStack);
  EXPECT_LT(stack, 2 * kContextThreadStack);
  EXPECT_EQ(ctx->window.label, "main");

  // An exception that escaped the thread would end the whole process, so it has to arrive as an
  // error value with its text kept after the prefix.
  auto failed = build_context_on_thread([]() -> AppContext { throw std::runtime_error("bad asset"); });
  EXPECT_EQ(failed, fail_text("failed to build the generated application context: bad asset"));
}

TEST(StartUpSweep, PutsBackTheScreenLockDelayARunLeftRaised) {
  testing::TempDir dir;
  platform::ScopedTempDir tmp(dir.path());
  restore::ScopedGuardStateDir state(dir / "state");
  testing::FakeTool defaults(dir.path(), platform::Tool::Defaults, "");
  // The record holds the delay to put back. It reads 5.0 here, and the tool must be handed it as a
  // plain "5" in its last argument.
  testing::write_file(restore::screen_lock_record_path(), R"({"previous":5.0})");
  sweep_leftovers();
  ASSERT_EQ(defaults.calls().size(), 1u);
  EXPECT_EQ(defaults.calls()[0][0], "write");
  EXPECT_EQ(defaults.calls()[0].back(), "5");
  // The record has to go once the delay is written, or the next sweep would write the same old
  // value again.
  EXPECT_FALSE(std::filesystem::exists(restore::screen_lock_record_path()));
}

TEST(Plugins, AreRegisteredInTheFixedOrder) {
  EXPECT_EQ(
      std::vector<std::string_view>(kPluginOrder.begin(), kPluginOrder.end()),
      (std::vector<std::string_view>{"opener", "dialog", "fs", "shell", "notification", "store", "updater"}));
}

// Four events yield two scripts: "Show_help" matches no item because ids are compared with their
// case, and the event with a null eval has no window to run in and is dropped quietly.
TEST(MenuHandler, RunsTheItemsScriptInTheMainWindowOnly) {
  std::vector<std::string> ran;
  auto eval = [&](std::string_view s) { ran.emplace_back(s); };
  handle_menu_event("restore_verify", eval);
  handle_menu_event("show_help", eval);
  handle_menu_event("Show_help", eval);
  handle_menu_event("backup_start", nullptr);
  EXPECT_EQ(ran,
            (std::vector<std::string>{"document.getElementById('btn-restore-test').click()", "showHelp()"}));
}

TEST(MenuBar, HoldsTheSubmenusAndShortcutsInOrder) {
  std::vector<std::string> titles;
  std::vector<std::string> custom;
  for (const auto& sub : menu_bar()) {
    titles.emplace_back(sub.title);
    for (const auto& item : sub.items)
      if (item.kind == MenuItemKind::Custom) {
        custom.push_back(fmt::format("{}={}", item.id, item.accelerator));
        // Ties the menu table to the script lookup: a custom item added without a script would be
        // a menu entry that does nothing.
        EXPECT_TRUE(menu_script(item.id)) << item.id;
      }
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Tessary", "Backup", "Restore", "Log", "Window", "Help"}));
  EXPECT_EQ(custom,
            (std::vector<std::string>{"backup_start=CmdOrCtrl+B", "backup_add_folder=CmdOrCtrl+O",
                                      "backup_refresh_volumes=CmdOrCtrl+R", "restore_start=CmdOrCtrl+Shift+R",
                                      "restore_verify=CmdOrCtrl+V", "restore_show_files=CmdOrCtrl+F",
                                      "log_copy=CmdOrCtrl+Shift+C", "log_save=CmdOrCtrl+Shift+S",
                                      "log_clear=CmdOrCtrl+L", "show_help=F1"}));
  EXPECT_EQ(about_metadata().version, "1.3.2");
  EXPECT_EQ(about_metadata().comments, "Backup & Restore for macOS");
}

}  // namespace
}  // namespace tessary::app
