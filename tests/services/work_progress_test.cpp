/*
 * Pins down the wording and timing of progress reports. A session binds the thread that opened it
 * to a sink and starts a heartbeat; phases, details, failures and scan reports made on that thread
 * then reach the sink, and on other threads they have no effect. The recorded events are compared
 * in order, and a report that is also logged gives its activity event first and its log event
 * second. Nearly all tests run on a fake clock, which may move only while the heartbeat thread is
 * waiting on it. The last one measures real time.
 */
#include "services/work_progress.h"

#include <gtest/gtest.h>

#include <thread>

#include "services/backup_progress.h"
#include "support/fake_clock.h"
#include "support/recording_sink.h"

namespace tessary::work_progress {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::RecordedEvent;

constexpr const char* kWait = " · warte auf Abschluss dieses Arbeitsschritts";

TEST(ActivityMessage, ElapsedDetailAndWaitingHint) {
  const clock::Instant t0{seconds(100000)};
  struct Case {
    std::string detail;
    clock::Duration since_start, since_change;
    std::string line;
  };
  // Seconds are cut off, not rounded, so 1999 ms reads 0:01, and minutes do not turn into hours,
  // so 3600 s reads 60:00. The waiting hint starts exactly 5 s after the last change: 4999 ms is
  // too early. The start does not matter for it, so 125 s of work with a change one second ago has
  // no hint.
  const Case cases[] = {
      {"", seconds(0), seconds(0), "Scan · 0:00 min"},
      {"", milliseconds(1999), milliseconds(1999), "Scan · 0:01 min"},
      {"", seconds(125), seconds(1), "Scan · 2:05 min"},
      {"", seconds(3600), seconds(0), "Scan · 60:00 min"},
      {"a.txt", seconds(7), seconds(2), "Scan · 0:07 min · a.txt"},
      {"", milliseconds(4999), milliseconds(4999), "Scan · 0:04 min"},
      {"", seconds(5), seconds(5), std::string("Scan · 0:05 min") + kWait},
      {"a.txt", seconds(9), seconds(6), std::string("Scan · 0:09 min · a.txt") + kWait},
  };
  for (const auto& c : cases) {
    clock::Instant now = t0 + c.since_start;
    // The change time is counted back from now, so each row sets the two ages independently.
    Activity a{"Scan", c.detail, t0, now - c.since_change};
    EXPECT_EQ(a.message(now), c.line);
  }
}

// A session on a fake clock, recording the window's events; beat() moves the clock one heartbeat on and
// waits until the heartbeat thread has reported.
class ProgressTest : public ::testing::Test {
 protected:
  testing::FakeClock clock;
  std::shared_ptr<testing::RecordingSink> window = testing::make_recording_sink();

  void beat(int n = 1) {
    for (int i = 0; i < n; ++i) {
      // The heartbeat thread must already be waiting, or it could miss this second and the count
      // below would never be reached.
      clock.await_waiters(1);
      size_t before = window->events().size();
      ++beats_;
      clock.advance(seconds(1));
      // The heartbeat reports on its own thread, so returning earlier would let a test read the
      // events too soon. Each tenth beat brings a log event as well, hence two.
      ASSERT_TRUE(window->wait_for_count(before + (beats_ % 10 == 0 ? 2 : 1)));
    }
  }
  std::string last_text() { return window->events().back().payload.get<std::string>(); }

 private:
  // Counts over all calls in a test, as the session does. This fits only while a test beats a
  // single session from its start.
  int beats_ = 0;
};

// Progress reads its own clock when one is installed: the operation's clock moving on changes no line.
TEST_F(ProgressTest, InstalledProgressClockHoldsTheLinesWhileTheClockMoves) {
  // Holds progress time still, so the two jumps of 15 s below leave every line at 0:00.
  testing::StillProgressClock still;
  {
    auto session = Session::attach(window);
    clock.advance(seconds(15));
    auto phase = Phase::enter("Scan");
    clock.advance(seconds(15));
    detail("a.txt", true);
  }
  EXPECT_EQ(window->events(), (std::vector<RecordedEvent>{{"backup-activity", "Scan · 0:00 min"},
                                                          {"backup-log", "Scan · 0:00 min"},
                                                          {"backup-activity", "Scan · 0:00 min · a.txt"},
                                                          {"backup-log", "Scan · 0:00 min · a.txt"}}));
}

TEST_F(ProgressTest, HeartbeatEverySecondAndEveryTenthIsALogLine) {
  auto session = Session::attach(window);
  beat();
  EXPECT_EQ(window->events(),
            (std::vector<RecordedEvent>{{"backup-activity", "Backup wird vorbereitet · 0:01 min"}}));
  // Nine more make ten beats: ten activity events and one log event, eleven in all. Nothing has
  // changed for ten seconds, so the last two carry the waiting hint.
  beat(9);
  auto events = window->events();
  ASSERT_EQ(events.size(), 11u);
  EXPECT_EQ(events[9],
            (RecordedEvent{"backup-activity", "Backup wird vorbereitet · 0:10 min" + std::string(kWait)}));
  EXPECT_EQ(events[10],
            (RecordedEvent{"backup-log", "Backup wird vorbereitet · 0:10 min" + std::string(kWait)}));
  EXPECT_EQ(window->texts("backup-log").size(), 1u);
}

TEST_F(ProgressTest, PhaseReportsAsLogAndRestoresThePreviousStepSilently) {
  auto session = Session::attach(window);
  beat(2);
  window->clear();
  {
    auto phase = Phase::enter("Quellen werden geprüft");
    EXPECT_EQ(window->texts("backup-log"), std::vector<std::string>{"Quellen werden geprüft · 0:00 min"});
    // Without the log flag a detail goes into the activity line only; the next beat shows it.
    detail("x", false);
    beat(1);
    EXPECT_EQ(last_text(), "Quellen werden geprüft · 0:01 min · x");
    window->clear();
  }
  // Leaving the phase reports nothing; the earlier step shows up again only with the next beat.
  EXPECT_TRUE(window->events().empty());
  beat(1);
  // The earlier step's own start time: two beats before the phase, one inside it, one after.
  EXPECT_EQ(last_text(), "Backup wird vorbereitet · 0:04 min");
}

TEST_F(ProgressTest, ANewDetailRemovesTheWaitingHint) {
  auto session = Session::attach(window);
  beat(5);
  EXPECT_EQ(last_text(), "Backup wird vorbereitet · 0:05 min" + std::string(kWait));
  // The new detail restarts the five seconds. The clock has not moved, so the line still reads
  // 0:05 but has lost its hint.
  detail("Datei.txt", true);
  auto events = window->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2],
            (RecordedEvent{"backup-activity", "Backup wird vorbereitet · 0:05 min · Datei.txt"}));
  EXPECT_EQ(events.back(), (RecordedEvent{"backup-log", "Backup wird vorbereitet · 0:05 min · Datei.txt"}));
}

TEST_F(ProgressTest, OnlyTheFirstFailureIsReported) {
  auto session = Session::attach(window);
  EXPECT_FALSE(has_failure());
  auto phase = Phase::enter("Archiv wird erstellt");
  // Drops the log line from entering the phase, so the failure stays as the only one.
  window->clear();
  Result<int> failed = fail_text("Datenträger voll");
  // report_result hands its argument back unchanged, so it can be wrapped around a return value.
  EXPECT_EQ(report_result(failed), failed);
  EXPECT_TRUE(has_failure());
  // The second failure still reaches the caller but is not logged.
  EXPECT_EQ(report_result(Result<int>(fail_text("zweiter Fehler"))).error(), "zweiter Fehler");
  EXPECT_EQ(report_result(Result<int>(7)).value(), 7);
  EXPECT_TRUE(report_result(Status{}));
  EXPECT_EQ(
      window->texts("backup-log"),
      std::vector<std::string>{"Arbeitsschritt fehlgeschlagen – Archiv wird erstellt: Datenträger voll"});
  // The successes in between have not reset the mark.
  EXPECT_TRUE(has_failure());
}

TEST_F(ProgressTest, OtherThreadsAndEndedSessionsReportNothing) {
  {
    auto session = Session::attach(window);
    // A session belongs to the thread that attached it. The other thread's calls must be harmless,
    // still pass results through and leave this session without a failure.
    std::thread other([] {
      auto phase = Phase::enter("anderswo");
      detail("d", true);
      EXPECT_EQ(report_result(Result<int>(fail_text("e"))).error(), "e");
      EXPECT_FALSE(has_failure());
      backup::report_activity({.path = "/a", .entries = 1, .force = true});
      backup::report_activity({.path = "/s", .socket = true});
    });
    // Joined first, so a stray event would already have been recorded when the check runs.
    other.join();
    EXPECT_TRUE(window->events().empty());
    EXPECT_FALSE(has_failure());
  }
  // The same calls are allowed after the session has ended and simply do nothing.
  auto phase = Phase::enter("danach");
  detail("d", true);
  EXPECT_TRUE(window->events().empty());
  // The thread can attach again once the session has ended.
  auto again = Session::with_sink([](const std::string&, bool) {});
}

TEST(ProgressDeathTest, NestedSessionsAbort) {
  // This style runs the test binary afresh for the dying part instead of only forking, which is
  // unreliable once a process has several threads, as sessions have.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto a = Session::with_sink([](const std::string&, bool) {});
        auto b = Session::with_sink([](const std::string&, bool) {});
      },
      "Nested progress sessions");
}

class ScanReportTest : public ProgressTest {};

TEST_F(ScanReportTest, SocketsAreLoggedOncePerPathAndRemembered) {
  auto progress = backup::BackupProgress::attach(window);
  backup::report_activity({.path = "/Users/a/.x/sock", .socket = true});
  backup::report_activity({.path = "/Users/a/.x/sock", .socket = true});
  backup::report_activity({.path = "/Users/a/.y/sock", .socket = true});
  // A socket gives a log event without an activity event, and the repeated path is dropped.
  EXPECT_EQ(window->events(),
            (std::vector<RecordedEvent>{
                {"backup-log", "Laufzeit-Socket übersprungen (keine Dateidaten): /Users/a/.x/sock"},
                {"backup-log", "Laufzeit-Socket übersprungen (keine Dateidaten): /Users/a/.y/sock"}}));
  EXPECT_EQ(backup::skipped_sockets(), (backup::SocketSet{"/Users/a/.x/sock", "/Users/a/.y/sock"}));
}

TEST_F(ScanReportTest, DetailsAreThrottledAndLoggedEveryTenSecondsUnlessForced) {
  // Optional, so that the test can end it before its own scope does.
  std::optional<backup::BackupProgress> progress = backup::BackupProgress::attach(window);
  const backup::ScanActivity update{.path = "/Users/a/Dokumente/Bericht.pdf",
                                    .elapsed = seconds(2),
                                    .entries = 42,
                                    .bytes = 3 * 1048576 + 1048576 / 2};
  // 3.5 MiB in 2 s are 1.75 MiB/s, shown as 1.8. Of the path only the file name appears.
  const std::string line =
      "Backup wird vorbereitet · 0:00 min · 42 Einträge · 3.5 MiB gelesen · 1.8 MiB/s · Bericht.pdf";

  backup::report_activity(update);  // within 500 ms of attaching
  EXPECT_TRUE(window->events().empty());
  clock.advance(milliseconds(600));
  backup::report_activity(update);
  EXPECT_EQ(window->events(), (std::vector<RecordedEvent>{{"backup-activity", line}}));
  window->clear();
  backup::report_activity(update);  // throttled again
  // The unforced report just before left no event, as no time had passed. Force gets past that
  // limit and also writes the log line.
  auto forced = update;
  forced.force = true;
  backup::report_activity(forced);
  EXPECT_EQ(window->events(), (std::vector<RecordedEvent>{{"backup-activity", line}, {"backup-log", line}}));

  // Ten seconds after the last logged detail, an ordinary one is logged too.
  beat(10);
  window->clear();
  backup::report_activity(update);
  EXPECT_EQ(window->texts("backup-log").size(), 1u);
  window->clear();
  // One second is enough for a new activity event but far from ten for a log line. Clearing
  // afterwards removes the heartbeat's own event.
  beat(1);
  window->clear();
  backup::report_activity(update);
  EXPECT_TRUE(window->texts("backup-log").empty());
  EXPECT_EQ(window->texts("backup-activity").size(), 1u);

  progress.reset();
  window->clear();
  // Even a forced report goes nowhere once the progress has ended.
  backup::report_activity(forced);
  EXPECT_TRUE(window->events().empty());
  EXPECT_TRUE(backup::skipped_sockets().empty());
}

TEST_F(ScanReportTest, RateUsesAMinimumElapsedTimeAndTheNameMayBeEmpty) {
  auto progress = backup::BackupProgress::attach(window);
  // No time has passed, so the rate needs a lower limit to avoid dividing by zero: 1 MiB at 1000.0
  // MiB/s corresponds to one millisecond. The root path has no file name, so the line ends after
  // the separator.
  backup::report_activity(
      {.path = "/", .elapsed = seconds(0), .entries = 1, .bytes = 1048576, .force = true});
  EXPECT_EQ(window->texts("backup-activity").back(),
            "Backup wird vorbereitet · 0:00 min · 1 Einträge · 1.0 MiB gelesen · 1000.0 MiB/s · ");
}

}  // namespace
}  // namespace tessary::work_progress

namespace tessary::work_progress {
namespace {

TEST(ProgressOnTheSystemClock, FirstHeartbeatComesAfterASecond) {
  auto window = testing::make_recording_sink();
  // Taken before attaching, so the measured span cannot come out shorter than the heartbeat's
  // wait. The five seconds below only guard against a hang.
  auto start = std::chrono::steady_clock::now();
  auto session = Session::attach(window);
  ASSERT_TRUE(window->wait_for_count(1, std::chrono::seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(window->events().front(),
            (testing::RecordedEvent{"backup-activity", "Backup wird vorbereitet · 0:01 min"}));
}

}  // namespace
}  // namespace tessary::work_progress
