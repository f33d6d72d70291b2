/*
 * Puts the sequential and the parallel verification through the same cases and compares the
 * result, the log and progress events, and the receipt file. A case writes a backup with known
 * contents, damages it or hooks an action to a log line, then calls the function of the current
 * mode. Hooked actions run on the thread that emits the line, so a change or a cancel lands at a
 * known point of the run. The cancel flags are process-wide; constructing a StoredBackup clears
 * them. A last test, outside the modes, cancels a throttled parallel run and counts the threads
 * left.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "archive/verify.h"
#include "archive/verify_support.h"
#include "services/operation_guard.h"
#include "store/profiles.h"
#include "store/verification_state.h"
#include "support/fake_clock.h"

namespace tessary {
namespace {

using ::testing::ElementsAre;
using testing::HookedWindow;
using testing::kStamp;
using testing::StoredBackup;
using ::testing::UnorderedElementsAre;

using VerifyFn = Result<VerifyResult> (*)(const WindowHandle&, std::string_view, std::string_view,
                                          std::string_view);

// One parameter of the suite. The name becomes the suffix of the test name, so it may hold only
// letters, digits and underscores, as GoogleTest demands.
struct Mode {
  const char* name;
  VerifyFn run;
  bool parallel;
};

const Mode kModes[] = {{"Sequential", &verify_backup_impl, false},
                       {"Parallel", &verify_backup_parallel_impl, true}};

// GoogleTest builds a new fixture per test, so each one starts with its own home, target and
// window, and events recorded by one test are not seen by the next.
class VerifyBackupTest : public ::testing::TestWithParam<Mode> {
 protected:
  StoredBackup backup;
  std::shared_ptr<HookedWindow> window = std::make_shared<HookedWindow>();
  testing::StillProgressClock still;  // no heartbeat line among the logs, however slow the machine

  Result<VerifyResult> run() { return GetParam().run(window, backup.target_path(), kStamp, "standard"); }
  bool parallel() const { return GetParam().parallel; }
  bool receipt_exists() const { return std::filesystem::exists(backup.receipt()); }
  // The line before any archive is read.
  std::string first_line() const {
    // Used as a hook key, which HookedWindow compares for equality, so the text must match the
    // logged line exactly. With two items the sequential line is "Verifiziere 1/2: a0.aarset"; the
    // parallel line names just the total.
    return parallel() ? fmt::format("🔍 Parallel verification of {} files...", backup.metadata.items.size())
                      : "Verifiziere 1/" + std::to_string(backup.metadata.items.size()) + ": a0.aarset";
  }
  // Runs after the locals of the test body are gone, so a guard taken there no longer counts. What
  // remains is whether the verification gave up the disk operation, also when it ended in an error
  // or a cancel.
  void TearDown() override { EXPECT_FALSE(restore::ACTIVE_DISK_OPERATION.load()); }
};

TEST_P(VerifyBackupTest, MatchingBackupPassesAndGetsAReceipt) {
  auto m = backup.write({"zero", "one", "two", "three", "four"});
  // A recorded digest in upper case matches the lower-case computed one.
  std::string upper = m.items[2].hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The member is changed, not just the file, because rewrite_metadata() serialises the member and
  // receipt_holds() is later asked about the same record.
  backup.metadata.items[2].hash = upper;
  backup.rewrite_metadata();

  auto r = run();
  ASSERT_TRUE(r) << r.error();
  const std::string message =
      parallel() ? "✅ All 5 files verified successfully (parallel)!" : "All 5 files verified successfully!";
  EXPECT_EQ(*r, (VerifyResult{true, 5, 5, {}, message}));
  // Compares the dumped text, so the order of the keys counts too. The doubled braces are how fmt
  // writes a literal brace.
  EXPECT_EQ(
      r->to_json().dump(),
      fmt::format(R"({{"success":true,"total_files":5,"verified_files":5,"failed_files":[],"message":"{}"}})",
                  message));
  EXPECT_EQ(window->logs().back(), message);
  if (parallel()) {
    // The parallel run reports per batch, not per file: five files give one step at 4 (4 * 100 / 5
    // = 80) and one for the file left over.
    EXPECT_THAT(window->progress(), ElementsAre(R"({"message":"4/5 files verified","progress":80})",
                                                R"({"message":"5/5 files verified","progress":100})"));
  } else {
    EXPECT_THAT(window->progress(), ElementsAre(R"({"message":"1/5 files verified","progress":20})",
                                                R"({"message":"2/5 files verified","progress":40})",
                                                R"({"message":"3/5 files verified","progress":60})",
                                                R"({"message":"4/5 files verified","progress":80})",
                                                R"({"message":"5/5 files verified","progress":100})"));
    EXPECT_THAT(window->logs(),
                ::testing::IsSupersetOf({"Verifiziere 1/5: a0.aarset", "Verifiziere 5/5: a4.aarset"}));
  }
  // The receipt has to hold for the record with the upper-case digest, as that is what
  // metadata.json now contains.
  EXPECT_TRUE(verification_state::receipt_holds(backup.dir(), backup.metadata));
}

TEST_P(VerifyBackupTest, DifferingDigestIsReportedAndLeavesNoReceipt) {
  backup.write({"alpha", "bravo", "charlie"});
  // Both words have five bytes, so the size check passes and the digest alone decides.
  testing::write_file(backup.archive("a1.aarset"), "BRAVO");  // same size, other bytes
  // A receipt from before the run is planted so that the test shows a failed run removing it, not
  // merely writing none.
  testing::write_file(backup.receipt(), "{}");

  auto r = run();
  ASSERT_TRUE(r) << r.error();
  const std::string expected =
      fmt::format("a1.aarset: Hash mismatch (expected: {}, computed: {})", sha256_hex("bravo").substr(0, 16),
                  sha256_hex("BRAVO").substr(0, 16));
  const std::string message = parallel() ? "❌ 1 of 3 files failed" : "1 of 3 files failed";
  // A mismatch is an ordinary result with success false, not an error: 3 files in total, 2
  // verified, and the digests in the message cut to 16 hex digits.
  EXPECT_EQ(*r, (VerifyResult{false, 3, 2, {expected}, message}));
  EXPECT_FALSE(receipt_exists());
}

// Damage that a restore would refuse, or that would lose an item unnoticed, fails the verification.
TEST_P(VerifyBackupTest, RecordsThatDoNotMatchTheFolderAreReported) {
  // damage runs on a freshly written backup of two archives; total and verified are the counts
  // expected afterwards, and failures are compared in any order.
  struct Case {
    const char* name;
    std::function<void()> damage;
    uint64_t total;
    uint64_t verified;
    std::vector<std::string> failures;
  };
  const std::string manifests = backup.root() + "/inventories/" + kStamp + "/manifests";
  const std::vector<Case> cases = {
      {"recorded size one byte larger",
       [&] {
         // "bravo" has 5 bytes and the record now claims 6. The total stays 2, and a0 still
         // verifies, which leaves 1.
         backup.metadata.items[1].archive_size_bytes += 1;
         backup.rewrite_metadata();
       },
       2,
       1,
       {"Archive size mismatch: a1.aarset"}},
      {"item dropped from the metadata",
       [&] {
         // The total is taken from the metadata, so 1 of 1 files verifies and the run must still
         // fail: a1.aarset lies in the folder without a record.
         backup.metadata.items.pop_back();
         backup.rewrite_metadata();
       },
       1,
       1,
       {"a1.aarset: Archive not listed in metadata.json"}},
      {"every item dropped",
       [&] {
         // Zero items pass when the folder is empty as well, see
         // BackupWithoutItemsPassesWithoutProgressOrReceipt; here two archives remain and each is
         // reported.
         backup.metadata.items.clear();
         backup.rewrite_metadata();
       },
       0,
       0,
       {"a0.aarset: Archive not listed in metadata.json", "a1.aarset: Archive not listed in metadata.json"}},
      {"manifest of an archive the metadata does not list",
       [&] {
         // The manifest of a1 belongs to a listed item and causes no report. The one of a7 has
         // neither item nor archive, and both real archives still count as verified.
         testing::write_file(manifests + "/a1.aarset.json", "[]");
         testing::write_file(manifests + "/a7.aarset.json", "[]");
       },
       2,
       2,
       {"a7.aarset: Manifest not listed in metadata.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the whole root, because the archives and manifests left by an earlier case would be
    // reported again in this one. The write() that follows also resets backup.metadata.
    std::filesystem::remove_all(backup.root());
    backup.write({"alpha", "bravo"});
    c.damage();
    auto r = run();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->total_files, c.total);
    EXPECT_EQ(r->verified_files, c.verified);
    EXPECT_THAT(r->failed_files, ::testing::UnorderedElementsAreArray(c.failures));
    EXPECT_FALSE(receipt_exists());
  }
}

TEST_P(VerifyBackupTest, BackupWithoutItemsPassesWithoutProgressOrReceipt) {
  backup.write({});
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  // The two modes word an empty backup differently. Both succeed, yet neither writes a receipt.
  if (parallel()) {
    EXPECT_EQ(*r, (VerifyResult{true, 0, 0, {}, "✅ All 0 files verified successfully (parallel)!"}));
  } else {
    EXPECT_EQ(*r, (VerifyResult{true, 0, 0, {}, "Keine Dateien zum Verifizieren"}));
    EXPECT_EQ(window->logs().back(), "Keine Dateien im Backup zum Verifizieren.");
  }
  EXPECT_TRUE(window->progress().empty());
  EXPECT_FALSE(receipt_exists());
}

TEST_P(VerifyBackupTest, ArchiveRemovedAfterTheStartIsNotFound) {
  backup.write({"alpha", "bravo"});
  // By the time this line is logged the set-up checks have passed. An archive missing before that
  // ends the run with an error, as SetUpFailuresReadNothing shows; one that vanishes now is a
  // failed file in the result.
  window->on_log(first_line(), [&] { std::filesystem::remove(backup.archive("a1.aarset")); });

  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->failed_files, std::vector<std::string>{"a1.aarset: File not found"});
  EXPECT_EQ(r->verified_files, 1u);
  EXPECT_FALSE(r->success);
  if (!parallel()) {  // no progress for the archive that was not found
    EXPECT_THAT(window->progress(), ElementsAre(R"({"message":"1/2 files verified","progress":50})"));
  }
}

TEST_P(VerifyBackupTest, ChangeDuringTheRunVoidsTheCheck) {
  backup.write({"alpha", "bravo"});
  window->on_log(first_line(), [&] {
    // Leaves the access time alone and sets the modification time to 1,000,000 seconds after the
    // epoch. The bytes stay the same, so the digests still match and just the changed time can
    // void the run.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, backup.archive("a0.aarset").c_str(), times, 0), 0);
  });
  auto r = run();
  // An error and not a result with failed files: no statement about the backup is made once its
  // files changed under the check.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Backup-Dateien wurden während der Verifizierung verändert; bitte erneut prüfen");
  EXPECT_FALSE(receipt_exists());
}

TEST_P(VerifyBackupTest, OnlyTheBackupFlagFailsEveryRemainingRead) {
  backup.write({"alpha", "bravo"});
  // Every read after this point fails, but the run goes on through both archives and returns a
  // result that lists them.
  window->on_log(first_line(), [] { BACKUP_CANCELLED = true; });
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->success);
  EXPECT_THAT(r->failed_files, UnorderedElementsAre("a0.aarset: Read error: Vorgang abgebrochen",
                                                    "a1.aarset: Read error: Vorgang abgebrochen"));
  // The verification must not clear this flag, which is not its own; compare the next test, where
  // VERIFY_CANCELLED is cleared. The test therefore resets it itself.
  EXPECT_TRUE(BACKUP_CANCELLED.load());
  EXPECT_FALSE(receipt_exists());
  BACKUP_CANCELLED = false;
}

TEST_P(VerifyBackupTest, CancelEndsWithoutResultOrReceiptAndClearsTheFlag) {
  backup.write({"alpha", "bravo"});
  // Sequential: the cancel falls into the reading of the last archive.
  window->on_log(parallel() ? first_line() : "Verifiziere 2/2: a1.aarset", [] { VERIFY_CANCELLED = true; });
  auto r = run();
  // Even with the first archive already verified, a cancel gives no partial result.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Verification cancelled");
  EXPECT_FALSE(VERIFY_CANCELLED.load());
  EXPECT_FALSE(receipt_exists());
}

TEST_P(VerifyBackupTest, SetUpFailuresReadNothing) {
  backup.write({"alpha", "bravo"});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string timestamp;
    std::string profile;
    std::string error;
  };
  const std::string a1 = backup.archive("a1.aarset");
  const std::vector<Case> cases = {
      {"unsafe timestamp", [] {}, "..", "standard", R"(Unsafe path component: "..")"},
      {"unknown backup", [] {}, "20250101-000000", "standard", "Backup not found: 20250101-000000"},
      {"other profile", [] {}, kStamp, "other", "Backup not found: " + std::string(kStamp)},
      {"archive gone", [&] { std::filesystem::remove(a1); }, kStamp, "standard",
       "a1.aarset: No such file or directory (os error 2)"},
      {"archive is a link",
       [&] {
         // The link is relative and its target lies beside it with the right bytes, so the refusal
         // is due to the file type alone.
         std::filesystem::rename(a1, a1 + ".copy");
         std::filesystem::create_symlink("a1.aarset.copy", a1);
       },
       kStamp, "standard", "a1.aarset ist keine reguläre Archivdatei"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores both archives and the record, since the case before may have removed one.
    backup.write({"alpha", "bravo"});
    std::filesystem::remove(a1 + ".copy");
    c.arrange();
    // Calls the function directly because run() fixes the timestamp and the profile, which are
    // what some cases vary.
    auto r = GetParam().run(window, backup.target_path(), c.timestamp, c.profile);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The window is shared by the cases and keeps its events, so one check after the loop covers
  // them all.
  EXPECT_TRUE(window->progress().empty());
}

TEST_P(VerifyBackupTest, SecondOperationIsRefused) {
  backup.write({"alpha"});
  // Held until the end of the body, so the run finds a disk operation already in progress and must
  // refuse at once.
  auto guard = restore::OperationGuard::acquire_with_backup_mode(false);
  ASSERT_TRUE(guard) << guard.error();
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Another backup, restore or verification is already running");
}

INSTANTIATE_TEST_SUITE_P(Modes, VerifyBackupTest, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// The parallel verification must not leave a worker behind: a cancel while a batch is hashing (the
// throttle holds each read for about a second of clock time) still ends with every thread joined.
TEST(ParallelVerifyTest, CancelDuringABatchJoinsEveryWorker) {
  StoredBackup backup;
  // Has to come after the StoredBackup, whose home scope makes this load and the save below use
  // the temporary home.
  auto config = load_config();
  ASSERT_TRUE(config) << config.error();
  config->throttle_enabled = true;
  config->throttle_mb_per_s = 1;
  ASSERT_TRUE(save_config(*config));
  // 3 MiB per archive against a limit of 1 MB/s keeps the reads waiting on the clock. The added
  // digits give each archive its own digest.
  const std::string big(3 << 20, 'x');
  backup.write({big, big + "1", big + "2", big + "3", big + "4", big + "5"});
  auto window = std::make_shared<HookedWindow>();
  // Declared before the canceller, which uses the clock and the stop source by reference: the
  // thread is destroyed, and so joined, first.
  testing::FakeClock clock;
  std::stop_source finished;
  std::jthread canceller;
  window->on_log("🔍 Parallel verification of 6 files...", [&] {
    canceller = std::jthread([&] {
      // Waits until a read is held by the throttle, so that the cancel falls into a running batch
      // and not before it. The thread then keeps serving the waits until the stop is requested.
      clock.await_waiters(1);
      VERIFY_CANCELLED = true;
      clock.run_waits(finished.get_token());
    });
  });
  // Counted before the run, when the canceller has not started either: its thread comes from the
  // hook.
  const size_t before = testing::thread_count();

  auto r = verify_backup_parallel_impl(window, backup.target_path(), kStamp, "standard");
  // The stop must come before the join, because the canceller serves waits until then; and the
  // join must come before the count below, or the canceller would be counted as a leftover.
  finished.request_stop();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Verification cancelled");
  EXPECT_EQ(testing::thread_count(), before);
  EXPECT_FALSE(VERIFY_CANCELLED.load());
  // The batch under way ran to its end (its reads failing), and no second batch started.
  EXPECT_THAT(window->progress(), ElementsAre(R"({"message":"4/6 files verified","progress":66})"));
}

}  // namespace
}  // namespace tessary
