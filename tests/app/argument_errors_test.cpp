// Argument reading: the exact error texts, the first failing key winning, optional keys, and the
// timestamp check that comes before any work.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "fake_commands.h"

namespace tessary::app {
namespace {

using testing::CallLog;

// The fixed front part of an argument error. The reason follows it, so tests can pin key and
// command exactly and look for only a few words of the reason.
std::string prefix(std::string_view key, std::string_view command) {
  return fmt::format("invalid args `{}` for command `{}`: ", key, command);
}

// One refused call; what names the case in the failure output.
struct ErrorCase {
  const char* what;
  const char* command;
  Json args;
  const char* failing_key;
  const char* reason_part;  // words the reason must hold
};

TEST(ArgumentErrors, FirstUnreadableKeyAnswersAndTheCommandDoesNotRun) {
  // A complete, valid argument object. Each window case spoils one key of a copy, so the error can
  // only come from that key.
  const Json window = {{"width", 1020}, {"height", 800}, {"x", 0}, {"y", 0}};
  auto with = [&](const char* key, Json v) {
    Json a = window;
    a[key] = std::move(v);
    return a;
  };
  auto without = [&](const char* key) {
    Json a = window;
    a.erase(key);
    return a;
  };
  // The numbers lie one step outside their type: 2147483648 is one above the largest signed 32-bit
  // value, -2147483649 one below the smallest, and 4294967296 one above the largest unsigned one.
  // List positions count from 0, so in ["a", 1] the number is at index 1. The restore_items case
  // has both a bad timestamp and no items, and expects the missing key to be named: arguments are
  // read before the timestamp is judged. A null in place of the argument object must answer like
  // an object without keys.
  const std::vector<ErrorCase> cases{
      {"missing key", "save_window_state", without("height"), "height", "missing required key height"},
      {"string for an integer", "save_window_state", with("width", "1020"), "width", "\"1020\""},
      {"float for an integer", "save_window_state", with("width", 1020.5), "width", "1020.5"},
      {"signed beyond its range", "save_window_state", with("x", 2147483648LL), "x", "2147483648"},
      {"signed below its range", "save_window_state", with("y", -2147483649LL), "y", "-2147483649"},
      {"negative unsigned", "save_window_state", with("width", -1), "width", "-1"},
      {"unsigned 32 beyond its range", "save_window_state", with("height", 4294967296LL), "height",
       "4294967296"},
      {"null for a text", "select_profile", {{"profileId", nullptr}}, "profileId", "null"},
      {"string for a boolean",
       "create_profile",
       {{"name", "A"}, {"copyCurrent", "true"}},
       "copyCurrent",
       "boolean"},
      {"number in a list of texts",
       "dry_run_backup",
       {{"targetPath", "/T"}, {"directories", {"a", 1}}},
       "directories",
       "index 1"},
      {"object for a list",
       "dry_run_backup",
       {{"targetPath", "/T"}, {"directories", Json::object()}},
       "directories",
       "object"},
      {"first and third missing: the first is named",
       "list_backup_files",
       {{"timestamp", "t"}},
       "targetPath",
       "missing required key targetPath"},
      {"optional of the wrong kind",
       "create_backup",
       {{"targetPath", "/T"}, {"directories", Json::array()}, {"incremental", "yes"}, {"profileId", "p"}},
       "incremental",
       "boolean"},
      {"negative optional unsigned 64",
       "apply_retention_policy",
       {{"targetPath", "/T"}, {"keepLast", -1}, {"profileId", "p"}},
       "keepLast",
       "-1"},
      {"optional unsigned 32 beyond its range",
       "apply_retention_policy",
       {{"targetPath", "/T"}, {"maxAgeDays", 4294967296LL}, {"profileId", "p"}},
       "maxAgeDays",
       "4294967296"},
      {"config the record reader refuses",
       "save_config",
       {{"config", {{"target_volume", ""}}}},
       "config",
       "target_directory"},
      {"licence list that is no array",
       "save_license_data",
       {{"targetPath", "/T"}, {"timestamp", "t"}, {"data", {{"app_name", "x"}}}, {"profileId", "p"}},
       "data",
       ""},
      {"licence entry without its name",
       "save_license_data",
       {{"targetPath", "/T"}, {"timestamp", "t"}, {"data", {{{"notes", "x"}}}}, {"profileId", "p"}},
       "data",
       "app_name"},
      {"long command: missing key before the timestamp check",
       "restore_items",
       {{"targetPath", "/T"}, {"timestamp", ".."}, {"overwrite", true}, {"profileId", "p"}},
       "items",
       "missing required key items"},
      {"no argument object at all", "list_backups", nullptr, "targetPath", "missing required key targetPath"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Log, commands and pool are new for each case, so the zero counts below cannot be upset by an
    // earlier one.
    CallLog log;
    Commands commands = testing::recording_commands(log);
    BlockingPool pool;
    auto answer = testing::call_once(commands, pool, c.command, c.args);
    // Stops the test here, because error() may not be called on an answer that holds a value.
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with(prefix(c.failing_key, c.command))) << answer.error();
    EXPECT_NE(answer.error().find(c.reason_part), std::string::npos) << answer.error();
    // The refusal must come before dispatch: the command is not recorded and the pool has not
    // started a thread.
    EXPECT_TRUE(log.calls().empty());
    EXPECT_EQ(pool.thread_count(), 0u);
  }
}

// Pins the whole text, where the table above checks only parts. The command's name appears twice,
// once in the prefix and once in the reason. No recording commands are set up, since the call must
// fail before one is needed.
TEST(ArgumentErrors, MissingKeyTextIsExact) {
  Commands commands;
  BlockingPool pool;
  EXPECT_EQ(testing::call_once(commands, pool, "list_backups", Json::object()).error(),
            "invalid args `targetPath` for command `list_backups`: command list_backups missing required key "
            "targetPath");
}

TEST(ArgumentErrors, AcceptedEdgeValues) {
  // reached lists the values the command received, by position and without their keys.
  struct Accepted {
    const char* command;
    Json args;
    Json reached;
  };
  // The outermost values that must still pass: 4294967295 and 0 for unsigned 32 bits, -2147483648
  // and 2147483647 for signed, 18446744073709551615 for unsigned 64. An optional given as null
  // arrives as null, while 0 arrives as 0, so the two stay distinct. Keys the command does not
  // know, such as extra, are ignored and do not reach it.
  const std::vector<Accepted> cases{
      {"save_window_state",
       {{"width", 4294967295LL}, {"height", 0}, {"x", -2147483648LL}, {"y", 2147483647}},
       {4294967295LL, 0, -2147483648LL, 2147483647}},
      {"apply_retention_policy",
       {{"targetPath", "/T"}, {"keepLast", nullptr}, {"maxAgeDays", nullptr}, {"profileId", "p"}},
       {"/T", nullptr, nullptr, "p"}},
      {"apply_retention_policy",
       {{"targetPath", "/T"}, {"keepLast", 18446744073709551615ULL}, {"maxAgeDays", 0}, {"profileId", "p"}},
       {"/T", 18446744073709551615ULL, 0, "p"}},
      {"list_backups", {{"targetPath", "/T"}, {"extra", {1, 2}}, {"appHandle", 7}}, {"/T"}},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(json::compact(c.args));
    CallLog log;
    Commands commands = testing::recording_commands(log);
    BlockingPool pool;
    auto answer = testing::call_once(commands, pool, c.command, c.args);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // Must hold before calls()[0] is read; it also shows that the command ran exactly once.
    ASSERT_EQ(log.calls().size(), 1u);
    EXPECT_EQ(log.calls()[0].args, c.reached);
  }
}

TEST(TimestampCheck, UnsafeTimestampsAnswerBeforeAnyWork) {
  // text is the complete answer; unlike an argument error it has no prefix naming a key or
  // command.
  struct Unsafe {
    const char* command;
    const char* timestamp;
    const char* text;
  };
  // The offending name is quoted with escapes: the timestamp a\b has one backslash, and its raw
  // string text shows two.
  const std::vector<Unsafe> cases{
      {"restore_items", "..", R"(Unsafe path component: "..")"},
      {"verify_backup_parallel", "", R"(Unsafe path component: "")"},
      {"test_restore_item", "2025/01", R"(Unsafe path component: "2025/01")"},
      {"quick_restore_essentials", ".", R"(Unsafe path component: ".")"},
      {"verify_backup", "a\\b", R"(Unsafe path component: "a\\b")"},
      {"list_backup_files", "..", R"(Unsafe path component: "..")"},
      {"delete_backup", "x/../..", R"(Unsafe path component: "x/../..")"},
      {"save_license_data", "..", R"(Unsafe path component: "..")"},
  };
  for (const Unsafe& c : cases) {
    SCOPED_TRACE(c.command);
    CallLog log;
    Commands commands = testing::recording_commands(log);
    BlockingPool pool;
    auto sink = std::make_shared<testing::RecordingSink>();
    // One object carries the keys for all the commands in the table, relying on unknown keys being
    // ignored. If a required key were absent, the missing-key error would answer first and the
    // timestamp check would not be reached.
    Json args = {{"targetPath", "/T"},    {"timestamp", c.timestamp}, {"items", Json::array()},
                 {"overwrite", false},    {"itemPath", "~/a"},        {"destDir", "/d"},
                 {"data", Json::array()}, {"profileId", "p"}};
    auto answer = testing::call_once(commands, pool, c.command, args, sink);
    EXPECT_EQ(answer, Answer(std::unexpected(std::string(c.text))));
    EXPECT_TRUE(log.calls().empty());
    EXPECT_EQ(pool.thread_count(), 0u);
    // Beyond not running, a refused command must not have sent the caller any event.
    EXPECT_TRUE(sink->events().empty());
  }
}

// The counterpart to the table above: the same ".." under resumeTimestamp is not refused while
// arguments are read, and the command is called.
TEST(TimestampCheck, ResumeTimestampIsLeftToTheBackup) {
  CallLog log;
  Commands commands = testing::recording_commands(log);
  BlockingPool pool;
  auto answer = testing::call_once(
      commands, pool, "create_backup",
      {{"targetPath", "/T"}, {"directories", Json::array()}, {"resumeTimestamp", ".."}, {"profileId", "p"}});
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(log.calls().size(), 1u);
  // The value arrives unchanged as the fifth recorded argument, so judging it is up to the
  // command.
  EXPECT_EQ(log.calls()[0].args[4], "..");
}

}  // namespace
}  // namespace tessary::app
