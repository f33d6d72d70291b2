/*
 * Restores chosen items from real archives into a test's own home and checks the result's lists,
 * the files on disk and the events sent to the sink. Two kinds of failure are kept apart: a bad
 * selection, digest, timestamp or profile fails the call before anything is restored, while
 * trouble with a single item is listed in the result and the others go on. Cancelling lies between
 * them, since the call fails but finished items stay. Changes to the backup take effect only once
 * its metadata is written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "restore/restore.h"
#include "restore/restore_support.h"
#include "services/cancel.h"
#include "services/throttle.h"
#include "store/profiles.h"
#include "support/backup_tree.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "tools/aa_tree_snapshot.h"

namespace tessary::testing {
namespace {

std::vector<int> progress_values(const RecordingSink& sink) {
  std::vector<int> out;
  for (const auto& e : sink.events())
    if (e.event == "restore-progress") out.push_back(e.payload["progress"].get<int>());
  return out;
}

class RestoreItems : public RestoreTest {
 protected:
  // The order matters: it gives the archives their names, item0.aar to item2.aar, and makes
  // ~/notes the item at index 2, which the digest test alters.
  RestoreItems() : backup_(target_) {
    write_file(t_ / "src/docs/a.txt", "a");
    write_file(t_ / "src/docs/sub/b.txt", "b");
    write_file(t_ / "src/.zshrc", "archived");
    write_file(t_ / "src/notes/n.txt", "n");
    backup_.add("~/docs", t_ / "src/docs");
    backup_.add("~/.zshrc", t_ / "src/.zshrc");
    backup_.add("~/notes", t_ / "src/notes");
  }

  // Writes the metadata anew on each call, so a test can add items or change meta() up to this
  // point, and can call it repeatedly.
  Result<RestoreResult> run(const std::vector<std::string>& items, bool overwrite = false) {
    backup_.write();
    return restore_items_impl(target_, kTimestamp, items, overwrite, sink_, "standard");
  }

  TestBackup backup_;
  std::shared_ptr<RecordingSink> sink_ = make_recording_sink();
};

TEST_F(RestoreItems, ThreeItemsWithProgressAndResult) {
  write_file(home_ + "/.zshrc", "mine");
  auto r = run({"~/docs", "~/.zshrc", "~/notes"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(to_json(*r).dump(),
            R"({"restored_count":2,"skipped_count":1,"error_count":0,"restored":["~/docs","~/notes"],)"
            R"("skipped":["~/.zshrc: 1 existing entries skipped"],"errors":[]})");
  EXPECT_EQ(read_file(home_ + "/docs/sub/b.txt"), "b");
  EXPECT_EQ(read_file(home_ + "/.zshrc"), "mine");
  // A value is sent before each item, as finished items * 100 / 3 rounded down: 0, 33, 66. The
  // closing event brings the 100.
  EXPECT_EQ(progress_values(*sink_), (std::vector<int>{0, 33, 66, 100}));
  auto events = sink_->events();
  EXPECT_EQ(events.back().payload.dump(), R"({"message":"Restore completed","progress":100})");
  EXPECT_TRUE(names_with_prefix(home_, ".tessary").empty());
}

// The digests of the whole selection are checked before the first item is touched; otherwise
// ~/docs would already be restored when the third archive turns out wrong. Overwriting is allowed
// here, so the unchanged tree is not owed to existing files being spared.
TEST_F(RestoreItems, WrongDigestOfTheThirdItemChangesNothing) {
  backup_.meta().items[2].hash = std::string(64, 'b');
  backup_.write();
  // Taken after write(), as the new metadata.json would itself be a difference.
  const auto before = snapshot(t_.path());
  auto r =
      restore_items_impl(target_, kTimestamp, {"~/docs", "~/.zshrc", "~/notes"}, true, sink_, "standard");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SHA-256 mismatch: item2.aar");
  EXPECT_EQ(snapshot(t_.path()), before);
  EXPECT_TRUE(sink_->texts("restore-progress").empty());
}

TEST_F(RestoreItems, SelectionErrors) {
  backup_.write();
  write_file(t_ / "src/other/x", "x");
  backup_.add("~/renamed", t_ / "src/other");
  backup_.add_inventory("mas-apps", "mas_apps.txt", "not an id\n");
  backup_.write();
  struct Case {
    std::vector<std::string> items;
    std::string error;
  };
  // Items are compared with the recorded paths as plain text, so a trailing slash is enough to
  // miss. ~/renamed is in the backup, but its archive was made from a folder named other, and the
  // root must match the target's last component.
  const std::vector<Case> cases = {
      {{}, "No restore items selected"},
      {{"~/docs", "~/notes", "~/docs"}, "Duplicate restore selection"},
      {{"~/docs/"}, "Not in backup: ~/docs/"},
      {{"~/renamed"}, "Archive root does not match selected target: renamed"},
  };
  for (const auto& c : cases) {
    auto r = restore_items_impl(target_, kTimestamp, c.items, false, sink_, "standard");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  auto bad_inventory = restore_items_impl(target_, kTimestamp, {"mas-apps"}, false, sink_, "standard");
  EXPECT_FALSE(bad_inventory);
  auto bad_timestamp = restore_items_impl(target_, "..", {"~/docs"}, false, sink_, "standard");
  ASSERT_FALSE(bad_timestamp);
  EXPECT_EQ(bad_timestamp.error(), "Unsafe path component: \"..\"");
  EXPECT_TRUE(sink_->texts("restore-progress").empty());
  EXPECT_FALSE(entry_exists(home_ + "/docs"));
}

TEST_F(RestoreItems, OneFailingItemDoesNotStopTheOthers) {
  // The backups lie in the home folder, so "~" would take them in.
  TestBackup in_home(home_);
  write_file(t_ / "src/u/.profile", "p");
  in_home.add("~/docs", t_ / "src/docs");
  // The archive's root is u, not the name of the home folder, and yet the selection is accepted:
  // the item fails only later, for the overlap. It is selected first, so that ~/docs shows the run
  // going on after an error.
  in_home.add("~", t_ / "src/u");
  in_home.add_inventory("mas-apps", "mas_apps.txt", "");
  in_home.write();
  auto r = restore::restore_selected(in_home.data_dir(), {"~", "mas-apps", "~/docs"}, false, home_, sink_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->errors, std::vector<std::string>{"~: Restore target overlaps backup"});
  EXPECT_EQ(r->restored, std::vector<std::string>{"~/docs"});
  EXPECT_EQ(r->skipped, std::vector<std::string>{"mas-apps: 1 existing entries skipped"});
  EXPECT_EQ(sink_->events().back().payload["message"], "Restore completed with errors");
}

TEST_F(RestoreItems, AbsoluteTargetIsNamedInTheLogFirst) {
  write_file(t_ / "src/abs/f", "f");
  const std::string target = t_ / "elsewhere/abs";
  // An absolute item, and a "~/" item whose rest is absolute.
  backup_.add(target, t_ / "src/abs");
  backup_.add("~/" + target, t_ / "src/abs");
  for (const std::string& item : {target, "~/" + target}) {
    SCOPED_TRACE(item);
    sink_->clear();
    // Both items lead to the same folder. Without the removal the second round would find f in
    // place and skip it, as overwriting is off.
    std::filesystem::remove_all(t_ / "elsewhere");
    auto r = run({item});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->restored, std::vector<std::string>{item});
    EXPECT_EQ(read_file(target + "/f"), "f");
    EXPECT_EQ(sink_->texts("restore-log"), std::vector<std::string>{"Restoring to absolute path: " + target});
  }
}

// Older backups of a volume's root named the archive's root after the run's view folder: that name is
// taken for the volume (restore and test restore alike); any other foreign root is still refused.
TEST_F(RestoreItems, VolumeRootNamedAfterTheViewFolder) {
  // Accepted is the prefix followed by exactly three numbers. The second case has only two, and
  // the third ends in a letter.
  struct Case {
    std::string root;
    bool accepted;
  } cases[] = {
      {"tessary-snapshot-4711-1765938000123456789-0", true},
      {"tessary-snapshot-4711-0", false},
      {"tessary-snapshot-4711-12-x", false},
      {"Andere", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.root);
    const std::string volume = t_ / ("Volumes/Daten" + std::to_string(i));
    write_file(t_ / ("view" + std::to_string(i)) + "/" + c.root + "/f", "f");
    backup_.add(volume, t_ / ("view" + std::to_string(i)) + "/" + c.root);
    // Has to come before the test restore, which relies on the metadata.json written here.
    auto r = run({volume});
    auto tried = restore::test_restore_to(backup_.data_dir(), volume, t_.path());
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->errors, std::vector<std::string>{});
      EXPECT_EQ(read_file(volume + "/f"), "f");
      EXPECT_TRUE(tried) << tried.error();
    } else {
      const std::string refusal = "Archive root does not match selected target: Daten" + std::to_string(i);
      // Gives "ok" for an unexpected success, so that the comparison fails with a readable message
      // and error() is not asked of a result that has none.
      EXPECT_EQ(r ? "ok" : r.error(), refusal);
      EXPECT_EQ(tried ? "ok" : tried.error(), refusal);
      EXPECT_FALSE(entry_exists(volume));
    }
  }
}

// Stops the restore when the progress of the item named in stop_at is shown.
class CancellingSink final : public EventSink {
 public:
  // The flag is raised from within the restore's own call to emit, so the item is announced but
  // not yet restored when the cancellation is noticed.
  explicit CancellingSink(std::string stop_at) : stop_at_(std::move(stop_at)) {}
  void emit(std::string_view event, const Json& payload) override {
    if (event == "restore-progress" && payload["message"] == "Restoring " + stop_at_) BACKUP_CANCELLED = true;
  }

 private:
  std::string stop_at_;
};

TEST_F(RestoreItems, CancellationKeepsWhatWasRestored) {
  backup_.write();
  auto r = restore::restore_selected(backup_.data_dir(), {"~/docs", "~/notes", "~/.zshrc"}, false, home_,
                                     std::make_shared<CancellingSink>("~/notes"));
  // The flag is global and the sink does not take it back. It is cleared before the first
  // assertion, because a failing ASSERT leaves the test at once and later tests would start
  // cancelled.
  BACKUP_CANCELLED = false;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Vorgang abgebrochen");
  EXPECT_TRUE(entry_exists(home_ + "/docs/a.txt"));
  EXPECT_FALSE(entry_exists(home_ + "/notes"));
  EXPECT_FALSE(entry_exists(home_ + "/.zshrc"));
}

TEST_F(RestoreItems, ActiveThrottleIsNamedInTheLog) {
  ProfileStore store;
  store.profiles.front().throttle_enabled = true;
  store.profiles.front().throttle_mb_per_s = 120;
  ASSERT_TRUE(save_profile_store(store));
  auto r = run({"~/docs"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(sink_->texts("restore-log"),
            std::vector<std::string>{"🌡️ Durchsatzbegrenzung aktiv: 120 MB/s"});
  // The limit applies only during the restore and is gone once the call returns.
  EXPECT_FALSE(throttle::describe());
}

TEST_F(RestoreItems, BackupOfAnotherProfileIsRefused) {
  // Differs from the "standard" that run() passes, and is set first because run() writes the
  // metadata.
  backup_.meta().profile_id = "work";
  auto r = run({"~/docs"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Dieses Backup gehört zu einem anderen Profil");
}

}  // namespace
}  // namespace tessary::testing
