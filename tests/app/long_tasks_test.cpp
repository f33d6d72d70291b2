// Long commands on the blocking pool: one answer per call, faults turned into the command's text, the
// order of events and answers, and calls served while a body runs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <barrier>
#include <future>
#include <regex>
#include <thread>

#include "app/dispatcher.h"
#include "fake_commands.h"
#include "services/cancel.h"

namespace tessary::app {
namespace {

// Fills command slots with small bodies, sends calls through the dispatcher to a BlockingPool and
// checks what comes back. long_commands gives the long commands one shared body, and kPrefixes
// lists them for the tests that loop over all of them; this one argument object carries the keys
// of them all. Where timing matters, promises and a barrier hold the bodies at known points, so
// the order is forced and not left to sleeps. Channel puts events and answers into a single log,
// from which the last test reads their order.
const Json kBackupArgs = {{"targetPath", "/T"},     {"timestamp", "20250301-140509"},
                          {"profileId", "p"},       {"directories", Json::array()},
                          {"items", Json::array()}, {"overwrite", false},
                          {"itemPath", "~/a"},      {"destDir", "/d"}};

// Every long command's body slot set to fn (with the command's own arguments ignored).
Commands long_commands(const std::function<Answer()>& fn) {
  Commands c;
  // This slot takes no arguments, so fn fits as it is; the others need a generic lambda that drops
  // theirs.
  c.get_app_settings_sources = fn;
  // fn is captured by copy because the argument is often a temporary that ends with the call to
  // long_commands. What fn itself captured by reference is still shared by all the slots.
  c.create_backup = [fn](auto&&...) { return fn(); };
  c.restore_items = [fn](auto&&...) { return fn(); };
  c.test_restore_item = [fn](auto&&...) { return fn(); };
  c.quick_restore_essentials = [fn](auto&&...) { return fn(); };
  c.verify_backup = [fn](auto&&...) { return fn(); };
  c.verify_backup_parallel = [fn](auto&&...) { return fn(); };
  return c;
}

struct PrefixCase {
  const char* command;
  const char* prefix;
};

// A command set in long_commands needs a row here to be covered by the looping tests. The empty
// prefix means that the pool's description is the whole error text.
const std::vector<PrefixCase> kPrefixes{
    {"get_app_settings_sources", ""},
    {"create_backup", "Backup task join error: "},
    {"restore_items", "Restore task join error: "},
    {"test_restore_item", "Test-Restore task join error: "},
    {"quick_restore_essentials", "Quick restore task failed: "},
    {"verify_backup", "Verify task join error: "},
    {"verify_backup_parallel", "Verify task join error: "},
};

TEST(LongTasks, EscapingFaultAnswersWithTheCommandsPrefixAndThePoolsDescription) {
  struct Fault {
    const char* what;
    std::function<Answer()> body;
    std::string description;  // regular expression
  };
  // The task number is not fixed, hence the \d+. A thrown int carries no message, so its
  // description must end right after "fault".
  const std::vector<Fault> faults{
      {"exception with a message", []() -> Answer { throw std::runtime_error("disk on fire"); },
       R"(task \d+ failed with a fault: "disk on fire")"},
      {"anything else thrown", []() -> Answer { throw 42; }, R"(task \d+ failed with a fault)"},
  };
  for (const Fault& fault : faults) {
    for (const PrefixCase& c : kPrefixes) {
      SCOPED_TRACE(fmt::format("{}: {}", fault.what, c.command));
      BlockingPool pool;
      auto answer = testing::call_once(long_commands(fault.body), pool, c.command, kBackupArgs,
                                       std::make_shared<testing::RecordingSink>());
      // Stops here on a value, since error() may be read only when there is no value.
      ASSERT_FALSE(answer.has_value());
      // regex_match must cover the whole text: for create_backup and the first fault, "Backup task
      // join error: task 7 failed with a fault: "disk on fire"" passes with any number. The prefix
      // enters the pattern unescaped, so one with a character such as "(" or "." would have to be
      // escaped.
      EXPECT_TRUE(std::regex_match(answer.error(), std::regex(std::string(c.prefix) + fault.description)))
          << answer.error();
    }
  }
}

TEST(LongTasks, BodyErrorsAndValuesPassUnchanged) {
  for (const PrefixCase& c : kPrefixes) {
    SCOPED_TRACE(c.command);
    BlockingPool pool;
    // An error the body returns is an ordinary answer, unlike an exception that escapes it:
    // comparing the whole Answer fails if a prefix is put before the text.
    auto failing = long_commands([] {
      return Answer(
          std::unexpected(std::string("Another backup, restore or verification is already running")));
    });
    EXPECT_EQ(
        testing::call_once(failing, pool, c.command, kBackupArgs),
        Answer(std::unexpected(std::string("Another backup, restore or verification is already running"))));
    auto succeeding = long_commands([] { return Answer(Json{{"success", true}, {"message", "ok"}}); });
    EXPECT_EQ(testing::call_once(succeeding, pool, c.command, kBackupArgs),
              Answer(Json{{"success", true}, {"message", "ok"}}));
  }
}

TEST(LongTasks, BodiesRunOffTheCallingThreadAndTheCallerIsServedMeanwhile) {
  // The cancel flags outlive this test, so they are reset on every way out of it, a failed ASSERT
  // included. Being declared first, this object is destroyed last, after the pool.
  struct FlagsRestored {
    ~FlagsRestored() { BACKUP_CANCELLED = VERIFY_CANCELLED = false; }
  } restored;
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::thread::id body_thread;
  Commands commands = long_commands([&]() -> Answer {
    // Written before started is set, and read by the test only after waiting for it, so no lock is
    // needed.
    body_thread = std::this_thread::get_id();
    started.set_value();
    released.wait();
    // Read only after the release, so a cancel that came while the body was waiting decides the
    // answer: the error text if the flag is up, otherwise null.
    if (VERIFY_CANCELLED) return std::unexpected(std::string("Vorgang abgebrochen"));
    return Json(nullptr);
  });
  BlockingPool pool;
  testing::Answers verify;
  ASSERT_TRUE(dispatch_with(
      commands, pool, Call{"verify_backup_parallel", kBackupArgs, nullptr, nullptr, verify.responder()}));
  // Without this wait the cancel could come before the body runs, and the test would not show that
  // a call is served during it.
  started.get_future().wait();
  // The long call waits in its body; a cancel is answered at once on this thread.
  EXPECT_EQ(testing::call_once(commands, pool, "cancel_operation", Json::object()), Answer(Json(nullptr)));
  release.set_value();
  EXPECT_EQ(verify.wait(), Answer(std::unexpected(std::string("Vorgang abgebrochen"))));
  EXPECT_NE(body_thread, std::this_thread::get_id());
}

TEST(LongTasks, PoolStartsThreadsAsBodiesNeedThem) {
  // Each body waits for the other: both finish only when each has a thread of its own.
  std::barrier both(2);
  // On a single thread the first body would wait at the barrier for ever, so a failure here shows
  // as a hang.
  Commands commands = long_commands([&] {
    both.arrive_and_wait();
    return Answer(Json(true));
  });
  BlockingPool pool;
  testing::Answers first, second;
  dispatch_with(commands, pool, Call{"verify_backup", kBackupArgs, nullptr, nullptr, first.responder()});
  dispatch_with(commands, pool, Call{"get_app_settings_sources", {}, nullptr, nullptr, second.responder()});
  EXPECT_EQ(first.wait(), Answer(Json(true)));
  EXPECT_EQ(second.wait(), Answer(Json(true)));
}

TEST(LongTasks, QueuedJobOfADestroyedPoolIsAnsweredAsCancelledExactlyOnce) {
  std::promise<void> running;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool first_job = true;
  // first_job is captured by reference, so all slots share it. The first body to run blocks; a
  // later one would return at once and not set running again, which would throw.
  Commands commands = long_commands([&] {
    if (std::exchange(first_job, false)) {
      running.set_value();
      released.wait();
    }
    return Answer(Json(1));
  });
  testing::Answers blocked, queued;
  {
    // One thread only, so the second call has to queue behind the blocked first one.
    auto pool = std::make_unique<BlockingPool>(1);
    dispatch_with(commands, *pool, Call{"create_backup", kBackupArgs, nullptr, nullptr, blocked.responder()});
    // The first job must hold the only thread before the second is sent; otherwise the pool could
    // be destroyed with both still queued.
    running.get_future().wait();
    dispatch_with(commands, *pool, Call{"restore_items", kBackupArgs, nullptr, nullptr, queued.responder()});
    // Destroying the pool waits for the running body, which waits for release. Done on this
    // thread, it would never reach the set_value below.
    std::thread destroyer([&] { pool.reset(); });
    // Waiting before the release shows that the queued job is cancelled while the first body is
    // still blocked.
    auto answer = queued.wait();
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(
        std::regex_match(answer.error(), std::regex(R"(Restore task join error: task \d+ was cancelled)")))
        << answer.error();
    release.set_value();
    destroyer.join();
  }
  // The destroyer has been joined, so both counts are final: the running job kept its own result,
  // and the cancelled one was not run and answered again.
  EXPECT_EQ(blocked.got.size(), 1u);
  EXPECT_EQ(queued.got.size(), 1u);
  EXPECT_EQ(blocked.got[0], Answer(Json(1)));
}

// One ordered channel, as the bridge and the window have it: events and answers in arrival order.
class Channel final : public EventSink {
 public:
  // Events and answers go into the same vector under the same mutex, so a position in the log is
  // the order of arrival.
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    log_.push_back(Json{{"event", std::string(event)}, {"payload", payload}});
  }
  Responder answer_for(std::string id) {
    return [this, id](Answer a) {
      std::lock_guard lock(mutex_);
      // Keeps the id and whether the call succeeded, not the value.
      log_.push_back(Json{{"answer", id}, {"ok", a.has_value()}});
      if (++answers_ == expected_) done_.notify_all();
    };
  }
  // Sets the count without the lock, so it must be called before the first call is sent.
  void expect(size_t n) { expected_ = n; }
  std::vector<Json> wait_all() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return answers_ == expected_; });
    return log_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<Json> log_;
  size_t answers_ = 0;
  size_t expected_ = 0;
};

// Six threads send 40 calls each: 240 answers and, at five events a call, 1200 events, so a full
// log has 1440 entries. The index n % 3 gives each thread 14 calls of the first command and 13 of
// each of the other two.
TEST(LongTasks, EveryAnswerComesAfterItsOwnEventsUnderLoad) {
  constexpr int kThreads = 6;
  constexpr int kCallsPerThread = 40;
  constexpr int kEvents = 5;
  auto channel = std::make_shared<Channel>();
  channel->expect(kThreads * kCallsPerThread);
  auto emit_then_answer = [channel](const std::string& id) -> Answer {
    for (int i = 0; i < kEvents; ++i) channel->emit("backup-log", Json{{"id", id}, {"i", i}});
    return Json(id);
  };
  Commands commands;
  // In these three slots the last parameter receives profileId, which the test uses to carry the
  // call's id into the body.
  commands.verify_backup_parallel = [&](WindowHandle, std::string, std::string, std::string id) {
    return emit_then_answer(id);
  };
  commands.restore_items = [&](std::string, std::string, Texts, bool, WindowHandle, std::string id) {
    return emit_then_answer(id);
  };
  commands.list_backup_files = [&](std::string, std::string, std::string id) { return emit_then_answer(id); };
  BlockingPool pool;
  std::vector<std::jthread> callers;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; commands and pool are shared by reference,
    // and commands is no longer changed once the threads start.
    callers.emplace_back([&, t] {
      static const char* names[] = {"verify_backup_parallel", "restore_items", "list_backup_files"};
      for (int n = 0; n < kCallsPerThread; ++n) {
        std::string id = fmt::format("{}-{}", t, n);
        // Each call changes its own copy, as kBackupArgs is shared by all the threads. Thread 2's
        // call 17 gets the id "2-17", unique over the whole run.
        Json args = kBackupArgs;
        args["profileId"] = id;
        dispatch_with(commands, pool, Call{names[n % 3], args, channel, nullptr, channel->answer_for(id)});
      }
    });
  }
  // Destroying a jthread joins it, so every call has been sent before the wait for the answers.
  callers.clear();
  auto log = channel->wait_all();
  std::map<std::string, int> seen_events;
  std::set<std::string> answered;
  for (const Json& entry : log) {
    if (entry.contains("event")) {
      const std::string id = entry["payload"]["id"];
      EXPECT_FALSE(answered.contains(id)) << "event after the answer of " << id;
      // The count of events seen so far must equal the event's own number: 0 for the first, then
      // 1, up to 4. A lost, repeated or swapped event breaks the match.
      EXPECT_EQ(entry["payload"]["i"], seen_events[id]++) << id;
    } else {
      const std::string id = entry["answer"];
      EXPECT_TRUE(entry["ok"].get<bool>());
      EXPECT_EQ(seen_events[id], kEvents) << "answer before its events: " << id;
      EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << id;
    }
  }
  // Counts distinct ids, so together with the check for repeats it shows that each of the 240
  // calls was answered once.
  EXPECT_EQ(answered.size(), size_t{kThreads * kCallsPerThread});
}

}  // namespace
}  // namespace tessary::app
