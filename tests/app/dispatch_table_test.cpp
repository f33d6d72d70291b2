// Every command name reaches its own implementation with its arguments in the table's order.
#include <gtest/gtest.h>

#include <set>

#include "app/dispatcher.h"
#include "fake_commands.h"

namespace tessary::app {
namespace {

using testing::CallLog;

// args is keyed by name, as a caller sends it; reached is a positional list, so a swap of two
// strings shows up.
struct Case {
  const char* name;
  Json args;
  Json reached;  // the arguments the implementation got, in its order
};

std::vector<Case> cases() {
  // The config is turned into a BackupConfig and back on its way, so the row starts from the form
  // that to_json itself writes.
  const Json kConfig = BackupConfig::defaults().to_json();
  // Only two fields are given. The expected list has four, with registered_name and notes filled
  // in as empty strings.
  const Json kLicenses = Json::parse(R"([{"app_name": "Editor", "license_key": "K-1"}])");
  const Json backup = {{"targetPath", "/Volumes/T"}, {"timestamp", "20250301-140509"}, {"profileId", "p"}};
  const Json backup_reached = {"/Volumes/T", "20250301-140509", "p"};
  // "window" and "app" in an expected list mark the position where the implementation takes a
  // handle instead of an argument from the object. Commands with optional arguments have a second
  // row: left out or null, they arrive as null, as with keepLast and maxAgeDays. An empty expected
  // list is written Json::array(), because {} would be null.
  return {
      {"list_profiles", {}, Json::array()},
      {"select_profile", {{"profileId", "p"}}, {"p"}},
      {"create_profile", {{"name", "Work"}, {"copyCurrent", true}}, {"Work", true}},
      {"rename_profile", {{"profileId", "p"}, {"name", "New"}}, {"p", "New"}},
      {"delete_profile", {{"profileId", "p"}}, {"p"}},
      {"load_config", {}, Json::array()},
      {"save_config", {{"config", kConfig}}, Json::array({kConfig})},
      {"check_homebrew", {}, Json::array()},
      {"check_mas", {}, Json::array()},
      {"get_mas_apps", {}, Json::array()},
      {"get_brew_packages", {}, Json::array()},
      {"get_vscode_extensions", {}, Json::array()},
      {"get_manual_apps", {}, Json::array()},
      {"get_manual_apps_from_backup", backup, backup_reached},
      {"get_app_settings_sources", {}, Json::array()},
      {"list_user_folders", {}, Json::array()},
      {"get_home_dir", {}, Json::array()},
      {"check_read_permission", {{"path", "~/Documents"}}, {"~/Documents"}},
      {"check_full_disk_access", {}, Json::array()},
      {"get_external_volumes", {}, Json::array()},
      {"detect_backup_volume", {}, Json::array()},
      {"dry_run_backup", {{"targetPath", "/T"}, {"directories", {"~/a", "/b"}}}, {"/T", {"~/a", "/b"}}},
      {"list_backups", {{"targetPath", "/T"}}, {"/T"}},
      {"list_backup_files", backup, backup_reached},
      {"delete_backup", backup, backup_reached},
      {"apply_retention_policy",
       {{"targetPath", "/T"}, {"keepLast", 3}, {"maxAgeDays", 30}, {"profileId", "p"}},
       {"/T", 3, 30, "p"}},
      {"apply_retention_policy", {{"targetPath", "/T"}, {"profileId", "p"}}, {"/T", nullptr, nullptr, "p"}},
      {"list_resumable_backups", {{"targetPath", "/T"}, {"profileId", "p"}}, {"/T", "p"}},
      {"discard_resumable_backup", backup, backup_reached},
      {"save_license_data",
       {{"targetPath", "/T"}, {"timestamp", "20250301-140509"}, {"data", kLicenses}, {"profileId", "p"}},
       {"/T", "20250301-140509",
        Json::parse(R"([{"app_name":"Editor","registered_name":"","license_key":"K-1","notes":""}])"), "p"}},
      {"load_license_data", backup, backup_reached},
      {"create_backup",
       {{"targetPath", "/T"},
        {"directories", {"~/a"}},
        {"incremental", false},
        {"resumeTimestamp", "20250301-140509"},
        {"profileId", "p"}},
       {"/T", {"~/a"}, "window", false, "20250301-140509", "p"}},
      {"create_backup",
       {{"targetPath", "/T"}, {"directories", Json::array()}, {"incremental", nullptr}, {"profileId", "p"}},
       {"/T", Json::array(), "window", nullptr, nullptr, "p"}},
      {"restore_items",
       {{"targetPath", "/T"},
        {"timestamp", "20250301-140509"},
        {"items", {"~/a"}},
        {"overwrite", true},
        {"profileId", "p"}},
       {"/T", "20250301-140509", {"~/a"}, true, "window", "p"}},
      {"test_restore_item",
       {{"targetPath", "/T"},
        {"timestamp", "20250301-140509"},
        {"itemPath", "~/a"},
        {"destDir", "/tmp/x"},
        {"profileId", "p"}},
       {"/T", "20250301-140509", "~/a", "/tmp/x", "window", "p"}},
      {"quick_restore_essentials", backup, {"/Volumes/T", "20250301-140509", "window", "p"}},
      {"verify_backup", backup, {"window", "/Volumes/T", "20250301-140509", "p"}},
      {"verify_backup_parallel", backup, {"window", "/Volumes/T", "20250301-140509", "p"}},
      {"open_privacy_settings", {}, Json::array()},
      {"show_help_window", {{"appHandle", "ignored"}}, {"app"}},
      {"restart_app", {}, {"app"}},
      {"get_window_state", {}, Json::array()},
      {"save_window_state",
       {{"width", 1020}, {"height", 800}, {"x", -1920}, {"y", -5}},
       {1020, 800, -1920, -5}},
  };
}

TEST(DispatchTable, EveryNameReachesItsImplementationWithItsArguments) {
  std::set<std::string> covered;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A new log for each row lets the test demand exactly one call, so a command that also
    // triggered another would fail.
    CallLog log;
    Commands commands = testing::recording_commands(log);
    BlockingPool pool;
    // Rows written with {} hold null, and the dispatcher is given an empty object in its place.
    Json args = c.args.is_null() ? Json::object() : c.args;
    args["window"] = "ignored";  // never read from the object
    auto answer =
        testing::call_once(commands, pool, c.name, args, std::make_shared<testing::RecordingSink>());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // A recording fake answers with its own name, so this shows that the answer comes from the
    // implementation that was meant.
    EXPECT_EQ(*answer, Json(c.name));
    auto calls = log.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, c.name);
    EXPECT_EQ(calls[0].args, c.reached);
    // A set, so the second rows of apply_retention_policy and create_backup do not count twice.
    covered.insert(c.name);
  }
  // These three have no row above, so they are added by hand to make the comparison with the full
  // list complete.
  for (const char* own : {"cancel_backup", "cancel_operation", "reset_operation_state"}) covered.insert(own);
  std::set<std::string> listed;
  for (const CommandInfo& info : command_list()) listed.insert(std::string(info.name));
  // Works in both directions: a listed command without a row fails, and so does a row whose name
  // is not listed. A new command therefore needs a row here as well as a higher total below.
  EXPECT_EQ(covered, listed);
  // 41 different names from the rows plus the 3 added by hand.
  EXPECT_EQ(listed.size(), 44u);
}

TEST(DispatchTable, SevenCommandsAreLong) {
  // Compared as a whole set, so adding an Async command or changing the mode of an existing one
  // has to be repeated here.
  std::set<std::string> async;
  for (const CommandInfo& info : command_list())
    if (info.mode == Mode::Async) async.insert(std::string(info.name));
  EXPECT_EQ(async, (std::set<std::string>{"get_app_settings_sources", "create_backup", "restore_items",
                                          "test_restore_item", "quick_restore_essentials", "verify_backup",
                                          "verify_backup_parallel"}));
}

TEST(DispatchTable, UnknownNamesAreNotHandledAndNothingIsAnswered) {
  CallLog log;
  Commands commands = testing::recording_commands(log);
  BlockingPool pool;
  // Names match exactly: a capital letter, a trailing space, the empty name and the camel-case
  // form are all unknown.
  for (const char* name : {"List_profiles", "list_profiles ", "", "listProfiles", "nope"}) {
    SCOPED_TRACE(name);
    bool answered = false;
    // The null handles do no harm because no implementation is reached. The callback only notes
    // whether it was called.
    Call call{name, Json::object(), nullptr, nullptr, [&](Answer) { answered = true; }};
    // false hands the duty to answer back to the caller, which can use not_found_text for the
    // message.
    EXPECT_FALSE(dispatch_with(commands, pool, std::move(call)));
    EXPECT_FALSE(answered);
  }
  EXPECT_TRUE(log.calls().empty());
  EXPECT_EQ(not_found_text("List_profiles"), "Command List_profiles not found");
}

TEST(DispatchTable, AnswersPassValuesAndErrorTextsUnchanged) {
  Commands commands;
  // Only this slot is filled, and the target picks the outcome: "/bad" fails and anything else
  // succeeds.
  commands.list_backups = [](const std::string& target) -> Answer {
    if (target == "/bad") return std::unexpected(std::string("Zielordner nicht gefunden: /bad"));
    return Json::array({Json{{"timestamp", "t"}, {"profile_id", "p"}}});
  };
  BlockingPool pool;
  auto ok = testing::call_once(commands, pool, "list_backups", {{"targetPath", "/ok"}});
  ASSERT_TRUE(ok.has_value());
  // Comparing the text also checks the key order: timestamp stays ahead of profile_id, as
  // inserted, and is not sorted behind it.
  EXPECT_EQ(json::compact(*ok), R"([{"timestamp":"t","profile_id":"p"}])");
  auto failed = testing::call_once(commands, pool, "list_backups", {{"targetPath", "/bad"}});
  EXPECT_EQ(failed, Answer(std::unexpected(std::string("Zielordner nicht gefunden: /bad"))));
}

TEST(DispatchTable, SynchronousCommandsRunOnTheCallingThread) {
  Commands commands;
  // A default id matches no running thread, so the comparison below would fail if the command had
  // never run.
  std::thread::id ran_on;
  commands.load_config = [&] {
    ran_on = std::this_thread::get_id();
    return Answer(Json(nullptr));
  };
  BlockingPool pool;
  auto answer = testing::call_once(commands, pool, "load_config", Json::object());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // The pool has not started a single thread, so the call did not pass through it.
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(DispatchTable, ASynchronousCommandThatThrowsAnswersWithItsText) {
  Commands commands;
  // The exception must not leave the dispatcher. Its what() text becomes the error, just as if the
  // command had returned it.
  commands.load_config = []() -> Answer { throw std::runtime_error("broken record"); };
  BlockingPool pool;
  EXPECT_EQ(testing::call_once(commands, pool, "load_config", Json::object()),
            Answer(std::unexpected(std::string("broken record"))));
}

}  // namespace
}  // namespace tessary::app

namespace tessary::app {
namespace {

TEST(ProductionBinding, EveryCommandHasItsImplementation) {
  const Commands& production = production_commands();
  std::vector<std::string> missing;
// TESSARY_SEAM_SLOTS applies this macro to each slot it lists. #field turns the slot's name into
// text, so a failure prints the names of the empty slots and not just a count.
#define TESSARY_CHECK_SLOT(field) \
  if (!production.field) missing.push_back(#field);
  TESSARY_SEAM_SLOTS(TESSARY_CHECK_SLOT)
#undef TESSARY_CHECK_SLOT
  EXPECT_EQ(missing, std::vector<std::string>{});
}

}  // namespace
}  // namespace tessary::app
