// The system-log appendix of a failed archive run: the query, the record filter and the byte budget.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "archive/archive_diagnostics.h"
#include "common/json.h"
#include "services/cancel.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using archive_diagnostics::details_from_log;
using archive_diagnostics::failure_details;

constexpr const char* kLib = "/System/Library/libAppleArchive.dylib";

// The process id is taken as Json so that a test can pass a number or a text. The key "other" is
// one the filter has no use for, so every record built here also shows that surplus keys do no
// harm.
Json record(Json pid, std::string sender, std::string type, std::string message) {
  return Json{{"processID", std::move(pid)},
              {"senderImagePath", std::move(sender)},
              {"messageType", std::move(type)},
              {"eventMessage", std::move(message)},
              {"other", 1}};
}

TEST(FailureDetails, FilterKeepsOnlyTheToolsLibraryErrorsOnce) {
  // Two of the eleven elements count, and each other one breaks a single condition: repeated text,
  // process, type of the id, sender path, severity, letter case, a message that is absent, or not
  // being an object at all. The sender has to end in the library's name with its slash, so the
  // bare file name is not enough.
  Json log = Json::array({
      record(42, kLib, "Error", "first"),
      record(42, kLib, "Fault", "second"),
      record(42, kLib, "Error", "first"),  // repeated text
      record(43, kLib, "Error", "other process"),
      record("42", kLib, "Error", "pid as text"),
      record(42, "/usr/lib/libSystem.dylib", "Error", "other sender"),
      record(42, "libAppleArchive.dylib", "Error", "no leading slash"),
      record(42, kLib, "Default", "default type"),
      record(42, kLib, "error", "lower-case type"),
      Json{{"processID", 42}, {"senderImagePath", kLib}, {"messageType", "Error"}},
      Json("not an object"),
  });
  EXPECT_EQ(details_from_log(log.dump(), 42), "\nAppleArchive-Systemdiagnose:\nfirst\nsecond");
}

TEST(FailureDetails, NothingUsableGivesAnEmptyText) {
  for (const char* out : {"[]", "", "{}", "not json", "[{\"processID\": 42}]"})
    EXPECT_EQ(details_from_log(out, 42), "") << out;
}

TEST(FailureDetails, BudgetStopsTheWalkAtTheFirstMessageThatDoesNotFit) {
  // 10000 + 1 + 7000 = 17001 bytes exceed the budget of 16384. "short" would still fit after the
  // first message, yet it is dropped too, because the walk ends there and does not skip ahead.
  Json log =
      Json::array({record(7, kLib, "Error", std::string(10000, 'a')),
                   record(7, kLib, "Error", std::string(7000, 'b')), record(7, kLib, "Error", "short")});
  EXPECT_EQ(details_from_log(log.dump(), 7), "\nAppleArchive-Systemdiagnose:\n" + std::string(10000, 'a'));

  // Exactly the budget: 8191 + 1 + 8192 = 16384 bytes.
  Json exact = Json::array(
      {record(7, kLib, "Error", std::string(8191, 'a')), record(7, kLib, "Error", std::string(8192, 'b'))});
  std::string details = details_from_log(exact.dump(), 7);
  // The heading is not charged to the budget, while the newline between the two messages is.
  EXPECT_EQ(details.size(), std::string("\nAppleArchive-Systemdiagnose:\n").size() + 16384);
}

TEST(FailureDetails, QueriesTheLogToolForTheRunsWindow) {
  testing::TempDir dir;
  Json log = Json::array({record(4711, kLib, "Fault", "bad block")});
  testing::write_file(dir / "log.json", log.dump());
  // The script exits with 3 unless LC_ALL is C, and a failing tool yields an empty text, so the
  // expectation below also proves the locale of the call.
  testing::FakeTool tool(dir.path(), platform::Tool::Log,
                         "[ \"$LC_ALL\" = C ] || exit 3\ncat '" + (dir / "log.json") + "'");
  // 2025-03-01 14:05:10 local time.
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 125 and 2 stand for March 2025.
  tm.tm_year = 125;
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = 14;
  tm.tm_min = 5;
  tm.tm_sec = 10;
  // A negative value lets mktime work out whether summer time applies, which keeps the test
  // independent of the machine's time zone.
  tm.tm_isdst = -1;
  auto started = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(failure_details(4711, started), "\nAppleArchive-Systemdiagnose:\nbad block");
  auto calls = tool.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& a = calls[0];
  ASSERT_EQ(a.size(), 9u);
  // The window opens one second before the start that was passed in: 14:05:10 becomes 14:05:09.
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 5),
            (std::vector<std::string>{"show", "--style", "json", "--start", "2025-03-01 14:05:09"}));
  EXPECT_EQ(a[5], "--end");
  // The end depends on the current time, so just its length is checked: "YYYY-MM-DD HH:MM:SS" has
  // 19 characters.
  EXPECT_EQ(a[6].size(), 19u);
  EXPECT_EQ(a[7], "--predicate");
  EXPECT_EQ(a[8],
            "processIdentifier == 4711 AND senderImagePath ENDSWITH '/libAppleArchive.dylib' AND "
            "(logType == 'Error' OR logType == 'Fault')");
}

TEST(FailureDetails, FailingLogToolOrCancellationGivesNothing) {
  testing::TempDir dir;
  {
    // The output holds a record that would pass the filter for process 1, so the empty result can
    // come only from the exit status.
    testing::FakeTool tool(dir.path(), platform::Tool::Log,
                           "echo '[{\"processID\":1,\"senderImagePath\":\"/x/libAppleArchive.dylib\","
                           "\"messageType\":\"Error\",\"eventMessage\":\"m\"}]'; exit 1");
    EXPECT_EQ(failure_details(1, std::chrono::system_clock::now()), "");
  }
  testing::TempDir other;
  testing::FakeTool tool(other.path(), platform::Tool::Log, "echo '[]'");
  for (auto* flag : {&BACKUP_CANCELLED, &VERIFY_CANCELLED}) {
    flag->store(true);
    EXPECT_EQ(failure_details(1, std::chrono::system_clock::now()), "");
    // The flags are global and would cancel the work of later tests if they stayed set.
    flag->store(false);
  }
  // Cancellation is looked at before the tool is started, so not even one call is recorded.
  EXPECT_TRUE(tool.calls().empty());
}

TEST(FailureDetails, StandInLogToolGivesAnEmptyAppendix) {
  EXPECT_EQ(failure_details(static_cast<uint32_t>(getpid()), std::chrono::system_clock::now()), "");
}

}  // namespace
}  // namespace tessary
