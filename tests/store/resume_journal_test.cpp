/*
 * Tests the journal that records the finished archives of a backup, and the listing and discarding
 * of backups that stopped half way. The journal is a text file in the backup's data folder with
 * one compact JSON record per line; reading skips what it cannot parse, while appending rewrites
 * the list. The listing calls a data folder resumable when it has a journal but no valid metadata.
 * Discarding needs the operation guard and refuses when the metadata is there, damaged or out of
 * reach.
 */
#include "store/resume_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "services/operation_guard.h"
#include "support/as_nobody.h"
#include "support/backup_tree.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kHash(64, 'b');

// The archive takes the last path component, "~/a" giving "a.aarset"; a path without a slash is
// used whole, because npos + 1 wraps to 0. The source size is double the archive size, so a mix-up
// of the two fields shows.
BackupItem item(const std::string& path, uint64_t size = 10) {
  return {path, path.substr(path.rfind('/') + 1) + ".aarset", kHash, size, size * 2};
}

std::string line(const BackupItem& i) {
  return json::compact(to_json(i)) + "\n";
}

// Each line stands alone: a damaged one is skipped and its neighbours still count. A last line
// without a line feed is read as well. Repeated records stay here, since it is appending that
// removes the older one for a path.
TEST(ResumeJournalTest, ReadingIsTolerant) {
  const BackupItem a = item("~/a"), b = item("~/b"), c = item("/c");
  struct Case {
    const char* name;
    std::string text;
    std::vector<BackupItem> expected;
  };
  const std::string a_json = json::compact(to_json(a));
  const std::string b_json = json::compact(to_json(b));
  const Case cases[] = {
      {"empty", "", {}},
      {"lf", line(a) + line(b), {a, b}},
      {"crlf", a_json + "\r\n" + b_json + "\r\n", {a, b}},
      {"last line without lf", line(a) + b_json, {a, b}},
      {"blank lines", "\n  \n" + line(a) + "\t\r\n", {a}},
      {"damaged line between good ones", line(a) + "{\"path\": \n" + line(c), {a, c}},
      {"trailing data after object", a_json + " x\n" + line(b), {b}},
      {"missing key", "{\"path\":\"~/x\"}\n" + line(b), {b}},
      {"unknown key ignored",
       "{\"path\":\"~/a\",\"archive\":\"a.aarset\",\"hash\":\"" + kHash +
           "\",\"archive_size_bytes\":10,\"source_size_bytes\":20,\"extra\":[1]}\n",
       {a}},
      {"duplicates kept", line(a) + line(a), {a, a}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_resume_entries(c.text), c.expected) << c.name;
}

// A missing file and text that is not UTF-8 both give an empty list, not an error.
TEST(ResumeJournalTest, LoadOfMissingOrInvalidFileIsEmpty) {
  TempDir dir;
  EXPECT_TRUE(load_resume_entries(dir.path()).empty());
  write_file(dir / ".resume-state.jsonl", "\xff\xfe" + line(item("~/a")));
  EXPECT_TRUE(load_resume_entries(dir.path()).empty());
}

// Appending rewrites the file: the old "~/a" and the damaged line go, "~/b" stays and the new
// record comes last. The size 99 tells the new record from the old.
TEST(ResumeJournalTest, AppendReplacesThePathAndDropsDamagedLines) {
  TempDir dir;
  const std::string journal = dir / ".resume-state.jsonl";
  const BackupItem a = item("~/a"), b = item("~/b"), a2 = item("~/a", 99);
  write_file(journal, line(a) + "not json\r\n" + line(b));
  ASSERT_TRUE(append_resume_entry(dir.path(), a2));
  EXPECT_EQ(read_file(journal), line(b) + line(a2));
  EXPECT_EQ(load_resume_entries(dir.path()), (std::vector<BackupItem>{b, a2}));

  // The first append creates the file.
  TempDir fresh;
  ASSERT_TRUE(append_resume_entry(fresh.path(), a));
  EXPECT_EQ(read_file(fresh / ".resume-state.jsonl"), line(a));
}

TEST(ResumeJournalTest, FailedAppendLeavesTheOldJournal) {
  TempDir dir;
  const std::string journal = dir / ".resume-state.jsonl";
  write_file(journal, line(item("~/a")));
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(journal.c_str(), 0644);
  // With modes 0755 and 0644 this user may read the journal but neither write to it nor create a
  // file beside it, so writing in place and replacing through a temporary file both fail.
  auto text = testing::as_nobody([&] {
    auto r = append_resume_entry(dir.path(), item("~/b"));
    return r ? std::string("ok") : r.error();
  });
  ASSERT_TRUE(text);
  EXPECT_NE(*text, "ok");
  EXPECT_EQ(read_file(journal), line(item("~/a")));
}

TEST(ResumeJournalTest, ClearIgnoresAMissingJournal) {
  TempDir dir;
  write_file(dir / ".resume-state.jsonl", line(item("~/a")));
  clear_resume_state(dir.path());
  EXPECT_FALSE(testing::entry_exists(dir / ".resume-state.jsonl"));
  clear_resume_state(dir.path());
}

class ResumableTest : public ::testing::Test {
 protected:
  TempDir target;
  // Built from target, so it has to be declared after it.
  std::string root = target / "tessary";
  std::string data(const std::string& ts) const { return root + "/data/" + ts; }
};

// Three of the six entries qualify. The newest comes first by its timestamp; the completed paths
// keep the order of the journal and the sizes are sums over its lines, as in 5 + 7 = 12.
TEST_F(ResumableTest, ListsUnfinishedBackupsWithJournalNewestFirst) {
  // Interrupted, with two finished archives.
  write_file(data("20250101-100000") + "/.resume-state.jsonl", line(item("~/a", 5)) + line(item("~/b", 7)));
  // Interrupted before any archive finished.
  write_file(data("20250301-100000") + "/.resume-state.jsonl", "");
  // Metadata that fails validation plus a journal: still resumable.
  auto bad = testing::backup_record("20250201-100000", "standard");
  bad.hash_algorithm = "sha512";
  testing::write_backup(root, bad);
  write_file(data("20250201-100000") + "/.resume-state.jsonl", line(item("~/c", 3)));
  // Finished, with a journal whose removal failed: not resumable.
  testing::make_backup(root, "20250401-100000");
  write_file(data("20250401-100000") + "/.resume-state.jsonl", line(item("~/d")));
  // No journal at all.
  std::filesystem::create_directories(data("20250501-100000"));
  // A journal in a file that is not a folder.
  write_file(data("20250601-100000"), "");

  auto list = list_resumable_backups(target.path(), "standard");
  ASSERT_TRUE(list) << list.error();
  const std::vector<ResumableBackup> expected = {
      {"20250301-100000", target.path(), 0, 0, {}},
      {"20250201-100000", target.path(), 1, 3, {"~/c"}},
      {"20250101-100000", target.path(), 2, 12, {"~/a", "~/b"}},
  };
  EXPECT_EQ(*list, expected);
  EXPECT_EQ(
      json::compact(to_json(expected[2])),
      "{\"timestamp\":\"20250101-100000\",\"target_path\":\"" + target.path() +
          "\",\"completed_items\":2,\"completed_size_bytes\":12,\"completed_paths\":[\"~/a\",\"~/b\"]}");
}

// UINT64_MAX - 1 plus 5 would wrap around to 3; the sum has to stay at the maximum, since the
// sizes come from a file that may hold any number.
TEST_F(ResumableTest, SizesFromTheDiskStopAtTheLargestValue) {
  write_file(data("20250101-100000") + "/.resume-state.jsonl",
             line(item("~/a", UINT64_MAX - 1)) + line(item("~/b", 5)));
  auto list = list_resumable_backups(target.path(), "standard");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].completed_size_bytes, UINT64_MAX);
}

// A missing data folder means that there is nothing to resume, while an invalid profile id is an
// error.
TEST_F(ResumableTest, ListingWithoutDataFolderOrWithBadProfile) {
  auto list = list_resumable_backups(target.path(), "standard");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(list_resumable_backups(target.path(), "Standard").error(), "Ungültige Profilkennung");
  // Another profile's root is separate.
  write_file(target / "tessary/profiles/office/data/20250101-100000/.resume-state.jsonl", "");
  EXPECT_TRUE(list_resumable_backups(target.path(), "standard")->empty());
  EXPECT_EQ(list_resumable_backups(target.path(), "office")->size(), 1u);
}

// What belongs to the backup lies in two folders of the same timestamp, under data and under
// inventories, and both have to go.
TEST_F(ResumableTest, DiscardRemovesAnInterruptedBackup) {
  write_file(data("20250101-100000") + "/.resume-state.jsonl", line(item("~/a")));
  write_file(data("20250101-100000") + "/a.aarset", "x");
  write_file(root + "/inventories/20250101-100000/manual_apps.txt", "");
  ASSERT_TRUE(discard_resumable_backup(target.path(), "20250101-100000", "standard"));
  EXPECT_FALSE(testing::entry_exists(data("20250101-100000")));
  EXPECT_FALSE(testing::entry_exists(root + "/inventories/20250101-100000"));
}

TEST_F(ResumableTest, DiscardWithoutDataFolderRemovesLeftoverInventories) {
  write_file(root + "/inventories/20250101-100000/manual_apps.txt", "");
  ASSERT_TRUE(discard_resumable_backup(target.path(), "20250101-100000", "standard"));
  EXPECT_FALSE(testing::entry_exists(root + "/inventories/20250101-100000"));
  // Now neither folder exists, and discarding again still succeeds.
  EXPECT_TRUE(discard_resumable_backup(target.path(), "20250101-100000", "standard"));
}

TEST_F(ResumableTest, DiscardKeepsFinishedOrDamagedBackups) {
  testing::make_backup(root, "20250101-100000");
  EXPECT_EQ(discard_resumable_backup(target.path(), "20250101-100000", "standard").error(),
            "Backup ist bereits abgeschlossen und kann nicht verworfen werden");
  EXPECT_TRUE(testing::entry_exists(data("20250101-100000") + "/a0.aarset"));
  EXPECT_TRUE(testing::entry_exists(root + "/inventories/20250101-100000"));

  // A metadata.json that is there but damaged may be a finished backup: not discarded.
  write_file(data("20250201-100000") + "/metadata.json", "{");
  // The error of the failed metadata load is handed on, and the file must still be there
  // afterwards.
  auto r = discard_resumable_backup(target.path(), "20250201-100000", "standard");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Error parsing metadata: ")) << r.error();
  EXPECT_TRUE(testing::entry_exists(data("20250201-100000") + "/metadata.json"));
}

// Runs as a user who can see the backup folder but not look inside. Whether metadata.json exists
// is then unknown, so the discard must fail and leave the backup, instead of taking it for
// unfinished.
TEST_F(ResumableTest, DiscardDoesNotRemoveWhenMetadataCannotBeExamined) {
  write_file(data("20250101-100000") + "/.resume-state.jsonl", "");
  ::chmod(target.path().c_str(), 0755);
  ::chmod(root.c_str(), 0755);
  ::chmod((root + "/data").c_str(), 0777);
  ::chmod(data("20250101-100000").c_str(), 0);  // status readable, contents not
  // This state folder is handed to the other user below, so that the guard can be taken and the
  // failure comes from the data folder.
  restore::ScopedGuardStateDir state(target / "guard");
  ::mkdir((target / "guard").c_str(), 0700);  // the guard's lock file lives there
  ::chown((target / "guard").c_str(), testing::kNobody, testing::kNobody);
  auto text = testing::as_nobody([&] {
    auto r = discard_resumable_backup(target.path(), "20250101-100000", "standard");
    return r ? std::string("ok") : r.error();
  });
  ::chmod(data("20250101-100000").c_str(), 0700);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Daten-Ordner: " + data("20250101-100000") + ": Permission denied (os error 13)");
  EXPECT_TRUE(testing::entry_exists(data("20250101-100000") + "/.resume-state.jsonl"));
}

TEST_F(ResumableTest, DiscardChecksTheTimestamp) {
  EXPECT_EQ(discard_resumable_backup(target.path(), "..", "standard").error(),
            "Unsafe path component: \"..\"");
  // This is one valid path component, so it gets past the check above and fails as a timestamp.
  EXPECT_EQ(discard_resumable_backup(target.path(), "a..b", "standard").error(), "Ungültiger Timestamp");
  EXPECT_EQ(discard_resumable_backup(target.path(), "20250101-100000", "Bad").error(),
            "Ungültige Profilkennung");
}

TEST_F(ResumableTest, DiscardWaitsForNoOtherOperation) {
  write_file(data("20250101-100000") + "/.resume-state.jsonl", "");
  // The guard is held until the end of the test, so the discard must return an error at once
  // instead of waiting.
  auto guard = restore::OperationGuard::acquire_with_backup_mode(false);
  ASSERT_TRUE(guard) << guard.error();
  EXPECT_EQ(discard_resumable_backup(target.path(), "20250101-100000", "standard").error(),
            "Another backup, restore or verification is already running");
  // The component check comes before the guard.
  EXPECT_EQ(discard_resumable_backup(target.path(), "..", "standard").error(),
            "Unsafe path component: \"..\"");
  EXPECT_TRUE(testing::entry_exists(data("20250101-100000")));
}

}  // namespace
}  // namespace tessary
