/*
 * Exercises the catalogue on real folders: listing backups, showing the details of one, deleting
 * one, and thinning them out by a retention policy. Each test builds a target in a temporary
 * folder, with the standard profile directly under "tessary" and the others under
 * "tessary/profiles/<id>", then calls the catalogue and checks both its result and what is left on
 * disk. Deleting and retention share the rules for ownership and the process-wide operation guard.
 * The error texts are compared in full, so a change of wording has to be made here too.
 */
#include "store/catalogue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/timefmt.h"
#include "services/operation_guard.h"
#include "store/verification_state.h"
#include "support/as_nobody.h"
#include "support/backup_tree.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using testing::make_backup;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The values are inserted without JSON escaping, so pass only plain names.
std::string profile_json(const std::string& id, const std::string& name, int schema = 1) {
  return "{\"schema_version\":" + std::to_string(schema) + ",\"profile_id\":\"" + id +
         "\",\"profile_name\":\"" + name + "\",\"created_at\":\"2025-01-01T00:00:00+00:00\"}";
}

// Records a successful verification of an existing backup. The state is taken by begin() first and
// handed to record_success(), so this must run after the backup's files are complete. The ASSERTs
// only leave this helper, not the calling test.
void verify(const std::string& dir) {
  auto m = load_backup_metadata(dir + "/metadata.json");
  ASSERT_TRUE(m);
  auto before = verification_state::begin(dir, *m);
  ASSERT_TRUE(before) << before.error();
  ASSERT_TRUE(verification_state::record_success(dir, *m, *before));
}

class CatalogueTest : public ::testing::Test {
 protected:
  TempDir target;
  // Initialised from target, which therefore has to be declared first.
  std::string root = target / "tessary";
  std::string profile(const std::string& id) const { return root + "/profiles/" + id; }
  std::string data(const std::string& ts) const { return root + "/data/" + ts; }
};

// Mixes two valid profiles and the standard one with four folders that must not appear. Those four
// hold backups dated 20250401, newer than the rest, so one let in by mistake would show at the top
// of the list.
TEST_F(CatalogueTest, ListsEveryProfileNewestFirst) {
  write_file(profile("work") + "/profile.json", profile_json("work", "Arbeit"));
  write_file(profile("alpha") + "/profile.json", profile_json("alpha", "Zuhause"));
  make_backup(root, "20250101-100000");
  verify(make_backup(root, "20250301-100000"));
  make_backup(profile("work"), "20250301-100000", "work");
  make_backup(profile("alpha"), "20250301-100000", "alpha");
  make_backup(profile("work"), "20250201-100000", "work");
  // Not qualifying: upper case, foreign id, schema 2, unreadable profile file.
  write_file(profile("Upper") + "/profile.json", profile_json("Upper", "U"));
  make_backup(profile("Upper"), "20250401-100000", "upper");
  write_file(profile("other") + "/profile.json", profile_json("someone", "S"));
  make_backup(profile("other"), "20250401-100000", "other");
  write_file(profile("next") + "/profile.json", profile_json("next", "N", 2));
  make_backup(profile("next"), "20250401-100000", "next");
  make_backup(profile("bare"), "20250401-100000", "bare");

  auto list = list_backups(target.path());
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> seen;
  for (const auto& i : *list) seen.push_back(i.timestamp + " " + i.profile_id + " " + i.profile_name);
  // Equal timestamps are ordered by profile id, descending: work, standard, alpha. Ordering by
  // name would put Zuhause, and with it alpha, first.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"20250301-100000 work Arbeit", "20250301-100000 standard Standard",
                                      "20250301-100000 alpha Zuhause", "20250201-100000 work Arbeit",
                                      "20250101-100000 standard Standard"}));
  // Only this backup went through verify(), so it alone has hash_verified set; the entry above it,
  // from the work profile, has the same timestamp but stays unverified.
  const BackupListItem verified{"20250301-100000", "standard", "Standard", true, 70, 30, true, true};
  EXPECT_EQ((*list)[1], verified);
  EXPECT_FALSE((*list)[0].hash_verified);
  EXPECT_EQ(
      json::compact(to_json(verified)),
      "{\"timestamp\":\"20250301-100000\",\"profile_id\":\"standard\",\"profile_name\":\"Standard\","
      "\"incremental_stats_available\":true,\"new_archive_size_bytes\":70,\"reused_archive_size_bytes\":30,"
      "\"hash_verified\":true,\"metadata_valid\":true}");
}

// Folders that are no usable backup are still listed, marked invalid, so that they can be seen.
// The plain file named like a timestamp is skipped, which leaves four entries.
TEST_F(CatalogueTest, ListsUnfinishedAndForeignFoldersAsInvalid) {
  write_file(data("20250101-100000") + "/.resume-state.jsonl", "");
  std::filesystem::create_directories(data("not-a-timestamp"));
  write_file(data("20250401-100000"), "a file, not a folder");
  make_backup(root, "20250201-100000", "work");  // another profile's metadata in the standard root
  auto legacy = testing::backup_record("20250301-100000", "");
  // Version 0 stands for a record without incremental statistics: the backup remains valid, but
  // the statistics are reported as unavailable although the sizes 70 and 30 are passed on.
  legacy.incremental_stats_version = 0;
  testing::write_backup(root, legacy);

  auto list = list_backups(target.path());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 4u);
  // The order is that of text, where "n" sorts above the digits, so the odd name comes before
  // every timestamp.
  EXPECT_EQ((*list)[0].timestamp, "not-a-timestamp");
  EXPECT_FALSE((*list)[0].metadata_valid);
  const BackupListItem old{"20250301-100000", "standard", "Standard", false, 70, 30, false, true};
  EXPECT_EQ((*list)[1], old);
  // The foreign record keeps the profile of the root it was found in, and its sizes are withheld
  // as 0.
  const BackupListItem foreign{"20250201-100000", "standard", "Standard", false, 0, 0, false, false};
  EXPECT_EQ((*list)[2], foreign);
  EXPECT_FALSE((*list)[3].metadata_valid);
}

// Separates two kinds of unreadable folder: a data folder that cannot be listed counts as empty,
// while an unlistable profiles folder fails the whole call. The calls run through as_nobody
// because mode 0 does not stop a root process.
TEST_F(CatalogueTest, EmptyTargetAndUnlistableProfiles) {
  EXPECT_TRUE(list_backups(target.path())->empty());
  make_backup(root, "20250101-100000");
  std::filesystem::create_directories(root + "/profiles");
  ::chmod(target.path().c_str(), 0755);
  ::chmod(root.c_str(), 0755);
  ::chmod((root + "/data").c_str(), 0);  // a data folder that cannot be listed contributes nothing
  // The target and its root were opened to 0755 so that the other user can get as far as the
  // folder under test. The result comes back as text, with the number of entries.
  auto listed = testing::as_nobody([&] {
    auto r = list_backups(target.path());
    return r ? "ok " + std::to_string(r->size()) : r.error();
  });
  ::chmod((root + "/profiles").c_str(), 0);
  auto refused = testing::as_nobody([&] {
    auto r = list_backups(target.path());
    return r ? std::string("ok") : r.error();
  });
  ::chmod((root + "/profiles").c_str(), 0700);
  ::chmod((root + "/data").c_str(), 0700);
  // One backup exists but its data folder is closed, hence 0 entries and no error. The modes were
  // put back before these checks, so that the temporary folder can be removed even if they fail.
  EXPECT_EQ(listed, "ok 0");
  EXPECT_EQ(refused, "Permission denied (os error 13)");
}

// The backup is made with two items, and the totals follow from them: 1000 + 1000 = 2000 source
// bytes and 100 + 101 = 201 archive bytes. From 14:05:09 to 14:06:10 is 61 seconds.
TEST_F(CatalogueTest, DetailsOfOneBackup) {
  make_backup(profile("work"), "20250301-100000", "work", 2);
  auto d = list_backup_files(target.path(), "20250301-100000", "work");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(
      json::compact(to_json(*d)),
      "{\"timestamp\":\"20250301-100000\",\"items\":["
      "{\"path\":\"~/dir0\",\"archive\":\"a0.aarset\",\"archive_size_bytes\":100,\"source_size_bytes\":1000},"
      "{\"path\":\"~/"
      "dir1\",\"archive\":\"a1.aarset\",\"archive_size_bytes\":101,\"source_size_bytes\":1000}],"
      "\"total_source_size_bytes\":2000,\"total_archive_size_bytes\":201,\"incremental_stats_available\":"
      "true,"
      "\"new_archive_size_bytes\":70,\"reused_archive_size_bytes\":30,\"start_time\":\"01.03.2025 14:05:09\","
      "\"end_time\":\"01.03.2025 14:06:10\",\"duration_seconds\":61}");

  EXPECT_EQ(list_backup_files(target.path(), "20250401-100000", "work").error(),
            "Backup not found: 20250401-100000");
  // ".." is refused as a path component and not looked up, so a timestamp cannot lead out of the
  // data folder.
  EXPECT_EQ(list_backup_files(target.path(), "..", "work").error(), "Unsafe path component: \"..\"");
  EXPECT_EQ(list_backup_files(target.path(), "20250301-100000", "Work").error(), "Ungültige Profilkennung");
  // Puts a backup whose metadata names "work" into the standard root. The folder is found, but the
  // metadata decides who owns it.
  make_backup(root, "20250301-100000", "work");
  EXPECT_EQ(list_backup_files(target.path(), "20250301-100000", "standard").error(),
            "Dieses Backup gehört zu einem anderen Profil");
}

// Starts from three finished backups and a latest.json that names the newest.
class DeleteTest : public CatalogueTest {
 protected:
  void SetUp() override {
    make_backup(root, "20250101-100000");
    make_backup(root, "20250201-100000");
    make_backup(root, "20250301-100000");
    write_file(root + "/latest.json",
               "{\"created_at\":\"2025-03-01T14:00:00+01:00\",\"latest\":\"20250301-100000\"}");
  }
  Json latest() const { return json::parse(read_file(root + "/latest.json")).value(); }
};

TEST_F(DeleteTest, DeletingTheLatestRepointsIt) {
  // An interrupted newer run is no candidate for latest.json.
  write_file(data("20250401-100000") + "/.resume-state.jsonl", "");
  // Removing a backup takes its data folder and its inventory folder. latest.json then moves to
  // 20250201, the newest finished one left, and not to the interrupted 20250401.
  ASSERT_TRUE(delete_backup(target.path(), "20250301-100000", "standard"));
  EXPECT_FALSE(testing::entry_exists(data("20250301-100000")));
  EXPECT_FALSE(testing::entry_exists(root + "/inventories/20250301-100000"));
  const Json j = latest();
  EXPECT_EQ(j["latest"], "20250201-100000");
  // The rewritten file has exactly two keys with created_at first, a time in UTC, and the layout
  // of json::pretty.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j.begin().key(), "created_at");
  EXPECT_TRUE(timefmt::parse_rfc3339(j["created_at"].get<std::string>()));
  EXPECT_TRUE(j["created_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(read_file(root + "/latest.json"), json::pretty(j));

  ASSERT_TRUE(delete_backup(target.path(), "20250201-100000", "standard"));
  EXPECT_EQ(latest()["latest"], "20250101-100000");
  // With the last finished backup gone there is nothing to point to, so latest.json is removed,
  // while the interrupted run's folder is left in place.
  ASSERT_TRUE(delete_backup(target.path(), "20250101-100000", "standard"));
  EXPECT_FALSE(testing::entry_exists(root + "/latest.json"));
  EXPECT_TRUE(testing::entry_exists(data("20250401-100000")));
}

// Compares the raw text, so even a rewrite with a fresh created_at would fail.
TEST_F(DeleteTest, DeletingAnotherBackupLeavesLatestAlone) {
  const std::string before = read_file(root + "/latest.json");
  ASSERT_TRUE(delete_backup(target.path(), "20250101-100000", "standard"));
  EXPECT_EQ(read_file(root + "/latest.json"), before);
}

// Unreadable metadata does not block a deletion, so a damaged backup can still be removed.
// Readable metadata that names another profile does block it, and the archive must still be there
// afterwards.
TEST_F(DeleteTest, DamagedAndForeignBackups) {
  write_file(data("20250201-100000") + "/metadata.json", "{broken");
  ASSERT_TRUE(delete_backup(target.path(), "20250201-100000", "standard"));
  EXPECT_FALSE(testing::entry_exists(data("20250201-100000")));

  make_backup(root, "20250501-100000", "work");
  EXPECT_EQ(delete_backup(target.path(), "20250501-100000", "standard").error(),
            "Dieses Backup gehört zu einem anderen Profil");
  EXPECT_TRUE(testing::entry_exists(data("20250501-100000") + "/a0.aarset"));
  EXPECT_EQ(delete_backup(target.path(), "20250601-100000", "standard").error(),
            "Backup 20250601-100000 not found");
  EXPECT_EQ(delete_backup(target.path(), "..", "standard").error(), "Unsafe path component: \"..\"");
}

// The guard is held until the end of the test, as a running operation would hold it.
TEST_F(DeleteTest, AnotherOperationHoldsTheGuard) {
  auto guard = restore::OperationGuard::acquire_with_backup_mode(false);
  ASSERT_TRUE(guard) << guard.error();
  EXPECT_EQ(delete_backup(target.path(), "20250101-100000", "standard").error(),
            "Another backup, restore or verification is already running");
  // The path check comes before the guard, so the unsafe name gives the same error whether or not
  // something else is running.
  EXPECT_EQ(delete_backup(target.path(), "..", "standard").error(), "Unsafe path component: \"..\"");
  EXPECT_TRUE(testing::entry_exists(data("20250101-100000")));

  // Keeping 1 of 3 selects the two oldest. Both deletions fail on the guard, and the error has a
  // line for each, so the policy goes on after the first failure instead of stopping there.
  auto r = apply_retention_policy(target.path(), 1, std::nullopt, "standard");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Retention: konnte 20250101-100000 nicht löschen: Another backup, restore or verification is "
            "already running\n"
            "Retention: konnte 20250201-100000 nicht löschen: Another backup, restore or verification is "
            "already running");
  EXPECT_TRUE(testing::entry_exists(data("20250101-100000")));
}

class RetentionTest : public CatalogueTest {
 protected:
  // Returns everything in the data folder, unfinished and foreign entries included, sorted because
  // directory_iterator gives no fixed order.
  std::vector<std::string> remaining() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root + "/data"))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Makes 20250101-100000 to 20250105-100000, oldest first.
  std::vector<std::string> five() {
    std::vector<std::string> names;
    for (int i = 1; i <= 5; ++i)
      names.push_back(make_backup(root, "2025010" + std::to_string(i) + "-100000"));
    return names;
  }
  using Deleted = std::vector<std::string>;
};

// Deleted names are returned oldest first. Keeping 2 of 5 removes the first three.
TEST_F(RetentionTest, KeepLast) {
  five();
  EXPECT_EQ(*apply_retention_policy(target.path(), 2, std::nullopt, "standard"),
            (Deleted{"20250101-100000", "20250102-100000", "20250103-100000"}));
  EXPECT_EQ(remaining(), (Deleted{"20250104-100000", "20250105-100000"}));
  // A count of 0 behaves like 1: of the two left, the 4th goes and the newest, the 5th, stays.
  EXPECT_EQ(*apply_retention_policy(target.path(), 0, std::nullopt, "standard"),
            (Deleted{"20250104-100000"}));
  // The newest backup also survives an age limit of 0, although it is older than that.
  EXPECT_EQ(*apply_retention_policy(target.path(), 0, 0, "standard"), Deleted{});
  EXPECT_EQ(remaining(), (Deleted{"20250105-100000"}));
}

// nullopt switches a rule off, unlike 0, which is its strictest setting. A target without any
// backups is a success with nothing deleted, but the profile id is checked even there.
TEST_F(RetentionTest, NeitherRuleDeletesNothing) {
  five();
  EXPECT_EQ(*apply_retention_policy(target.path(), std::nullopt, std::nullopt, "standard"), Deleted{});
  EXPECT_EQ(remaining().size(), 5u);
  TempDir empty;
  EXPECT_EQ(*apply_retention_policy(empty.path(), 1, 1, "standard"), Deleted{});
  EXPECT_EQ(apply_retention_policy(empty.path(), 1, 1, "X").error(), "Ungültige Profilkennung");
}

// Age is taken from the timestamp in the name, not from the folder's file times, since all four
// folders are created just now.
TEST_F(RetentionTest, MaxAge) {
  make_backup(root, "20200101-100000");
  make_backup(root, "20200102-100000");
  make_backup(root, "20990101-100000");
  make_backup(root, "not-a-timestamp");  // finished, but never too old by its name
  // The largest possible age must reach back beyond 2020; if the cut-off wrapped round, the old
  // backups would be deleted here.
  EXPECT_EQ(*apply_retention_policy(target.path(), std::nullopt, 4'294'967'295u, "standard"), Deleted{});
  // With age 0 the two from 2020 are too old. The one from 2099 lies in the future and stays.
  EXPECT_EQ(*apply_retention_policy(target.path(), std::nullopt, 0, "standard"),
            (Deleted{"20200101-100000", "20200102-100000"}));
  // By count the odd name ranks above every timestamp, so it is the newest and kept.
  EXPECT_EQ(*apply_retention_policy(target.path(), 1, std::nullopt, "standard"),
            (Deleted{"20990101-100000"}));
  EXPECT_EQ(remaining(), (Deleted{"not-a-timestamp"}));
}

// Surrounds the five finished backups with four folders that neither count towards the limit nor
// get deleted.
TEST_F(RetentionTest, OnlyFinishedBackupsOfTheProfileCount) {
  five();
  // An interrupted newest run, a damaged backup, another profile's backup and a stray folder.
  write_file(data("20250601-100000") + "/.resume-state.jsonl", "");
  write_file(data("20250000-damaged") + "/metadata.json", "{");
  make_backup(root, "20250103-200000", "work");
  std::filesystem::create_directories(data("20240101-000000"));

  // Either rule is enough to delete: the count of 2 selects the 1st to the 3rd, and age 0 adds the
  // 4th. The 5th is kept as the newest finished one. If the interrupted 20250601 run held that
  // place, the 5th would go as well.
  EXPECT_EQ(*apply_retention_policy(target.path(), 2, 0, "standard"),
            (Deleted{"20250101-100000", "20250102-100000", "20250103-100000", "20250104-100000"}));
  EXPECT_EQ(remaining(), (Deleted{"20240101-000000", "20250000-damaged", "20250103-200000", "20250105-100000",
                                  "20250601-100000"}));
}

// The strictest setting of both rules still leaves the single finished backup. The later,
// interrupted run does not count as a newer one that could replace it, and it is not removed
// either.
TEST_F(RetentionTest, OneBackupIsNeverDeleted) {
  make_backup(root, "20200101-100000");
  write_file(data("20200102-100000") + "/.resume-state.jsonl", "");
  EXPECT_EQ(*apply_retention_policy(target.path(), 0, 0, "standard"), Deleted{});
  EXPECT_EQ(remaining().size(), 2u);
}

}  // namespace
}  // namespace tessary
