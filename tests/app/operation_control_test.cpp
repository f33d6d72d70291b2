// The cancel and reset commands across both flags and the operation guard.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "fake_commands.h"
#include "services/cancel.h"

namespace tessary::app {
namespace {

// Both cancel flags and the guard outlive a single test, so a value left raised would change what
// later tests in the same process see. The destructor clears them on every way out, including an
// ASSERT that returns early.
struct FlagsRestored {
  ~FlagsRestored() {
    BACKUP_CANCELLED = false;
    VERIFY_CANCELLED = false;
    restore::ACTIVE_DISK_OPERATION = false;
  }
};

TEST(OperationControl, CancelAndResetMatrix) {
  FlagsRestored restored;
  struct Expect {
    const char* command;
    bool guard;
    bool answers_null;  // otherwise "Another operation is still running"
    // Flags after the command, from the flags before it.
    bool (*backup_after)(bool backup_before);
    bool (*verify_after)(bool verify_before);
  };
  // Expectations are functions of the flag's earlier value, so one row serves all four starting
  // states. None of these lambdas captures anything, which is what lets them convert to the plain
  // function pointers in Expect.
  auto set = [](bool) { return true; };
  auto cleared = [](bool) { return false; };
  auto kept = [](bool before) { return before; };
  const std::vector<Expect> rows{
      {"cancel_backup", false, true, set, kept},
      {"cancel_backup", true, true, set, kept},
      {"cancel_operation", false, true, set, set},
      {"cancel_operation", true, true, set, set},
      {"reset_operation_state", false, true, cleared, cleared},
      {"reset_operation_state", true, false, kept, kept},
  };
  Commands commands;
  BlockingPool pool;
  for (const Expect& row : rows) {
    for (bool backup_before : {false, true}) {
      for (bool verify_before : {false, true}) {
        SCOPED_TRACE(fmt::format("{} guard={} backup={} verify={}", row.command, row.guard, backup_before,
                                 verify_before));
        // State is written afresh for each combination because the previous command may have
        // changed it. Six rows with four flag pairs make 24 runs; a reset with the guard up,
        // backup true and verify false must leave true and false.
        BACKUP_CANCELLED = backup_before;
        VERIFY_CANCELLED = verify_before;
        restore::ACTIVE_DISK_OPERATION = row.guard;
        auto answer = testing::call_once(commands, pool, row.command, {{"ignored", 1}});
        if (row.answers_null) {
          EXPECT_EQ(answer, Answer(Json(nullptr)));
        } else {
          EXPECT_EQ(answer, Answer(std::unexpected(std::string("Another operation is still running"))));
        }
        EXPECT_EQ(BACKUP_CANCELLED.load(), row.backup_after(backup_before));
        EXPECT_EQ(VERIFY_CANCELLED.load(), row.verify_after(verify_before));
        // Neither an accepted nor a refused command may move the guard.
        EXPECT_EQ(restore::ACTIVE_DISK_OPERATION.load(), row.guard);
      }
    }
  }
}

TEST(OperationControl, CancelWithNothingRunningStaysInForceUntilReset) {
  FlagsRestored restored;
  Commands commands;
  BlockingPool pool;
  ASSERT_TRUE(testing::call_once(commands, pool, "cancel_operation", Json::object()));
  EXPECT_TRUE(BACKUP_CANCELLED && VERIFY_CANCELLED);
  // Raised by hand, the guard stands for a running operation. The refused reset must leave both
  // cancel requests standing.
  restore::ACTIVE_DISK_OPERATION = true;
  EXPECT_FALSE(testing::call_once(commands, pool, "reset_operation_state", Json::object()));
  EXPECT_TRUE(BACKUP_CANCELLED && VERIFY_CANCELLED);
  restore::ACTIVE_DISK_OPERATION = false;
  EXPECT_TRUE(testing::call_once(commands, pool, "reset_operation_state", Json::object()));
  EXPECT_FALSE(BACKUP_CANCELLED || VERIFY_CANCELLED);
}

}  // namespace
}  // namespace tessary::app
