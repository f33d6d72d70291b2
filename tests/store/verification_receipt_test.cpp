/*
 * Follows a backup's verification receipt on real files: begin removes the old receipt and returns
 * evidence of the backup's present state, record_success takes that evidence after the check and
 * either writes a new receipt or fails if the files have changed, and receipt_holds compares the
 * stored receipt with the files. Each test has a fresh two-archive backup in its own temporary
 * directory. Evidence includes inode numbers and change times, so some tests must wait for the
 * file system's clock before they touch a file. The permission tests make their calls in an
 * unprivileged child and bring the outcome back as text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/sha256.h"
#include "store/verification_state.h"
#include "support/as_nobody.h"
#include "support/backup_tree.h"
#include "support/temp_dir.h"

namespace tessary::verification_state {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Waits until the file system's clock has moved past path's status-change time (it ticks coarsely), so
// that a change made afterwards gives the file a new one.
void pass_ctime(const std::string& path) {
  struct stat ref {};
  ASSERT_EQ(::lstat(path.c_str(), &ref), 0);
  // The probe lies beside path so that both times come from the same file system's clock.
  const std::string probe = path + ".tick";
  for (;;) {
    // The probe is removed in each round, so its change time is that of a newly made file.
    write_file(probe, "");
    struct stat st {};
    ASSERT_EQ(::lstat(probe.c_str(), &st), 0);
    ::unlink(probe.c_str());
    // Equal times mean the clock has not ticked yet. After 100 s 900 ns, a probe at 101 s 0 ns
    // passes on its seconds although its nanoseconds are smaller.
    if (st.st_ctim.tv_sec > ref.st_ctim.tv_sec ||
        (st.st_ctim.tv_sec == ref.st_ctim.tv_sec && st.st_ctim.tv_nsec > ref.st_ctim.tv_nsec))
      return;
  }
}

class ReceiptTest : public ::testing::Test {
 protected:
  // The declaration order matters: dir's initializer writes the backup below target from metadata,
  // and receipt is built from dir.
  TempDir target;
  BackupMetadata metadata = testing::backup_record("20250301-140509", "standard", 2);
  std::string dir = testing::write_backup(target / "tessary", metadata);
  std::string receipt = dir + "/.verification.json";

  // A whole successful verification.
  void verify() {
    // A failed ASSERT here ends only verify(); the calling test goes on.
    auto before = begin(dir, metadata);
    ASSERT_TRUE(before) << before.error();
    auto done = record_success(dir, metadata, *before);
    ASSERT_TRUE(done) << done.error();
    // Success has two layers: the outer result is the error path, the inner optional a warning
    // that the receipt was not stored. A warning counts as a failure here.
    ASSERT_FALSE(done->has_value()) << **done;
  }
  // Reads the record from disk again, so an edit of metadata.json counts, not the fixture's copy.
  // The file must be loadable.
  bool holds() { return receipt_holds(dir, *load_backup_metadata(dir + "/metadata.json")); }
};

TEST_F(ReceiptTest, EvidenceIsTheMetadataDigestAndEachArchivesIdentity) {
  auto e = evidence(dir, metadata);
  ASSERT_TRUE(e) << e.error();
  // The file on disk holds the pretty form, yet the digest is that of the compact form: it covers
  // the record's values, not the file's bytes.
  EXPECT_EQ(e->metadata_sha256, sha256_hex(metadata_compact(metadata)));
  ASSERT_EQ(e->archives.size(), 2u);
  struct stat st {};
  ASSERT_EQ(::lstat((dir + "/a1.aarset").c_str(), &st), 0);
  const ArchiveIdentity expected{"a1.aarset",       st.st_ino,          static_cast<uint64_t>(st.st_size),
                                 st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                                 st.st_ctim.tv_nsec};
  // Archives keep the order of the record's items, so index 1 is a1.aarset.
  EXPECT_EQ(e->archives[1], expected);
}

TEST_F(ReceiptTest, EvidenceFailures) {
  BackupMetadata changed = metadata;
  // Only the record in memory changes, from 61 to 62 seconds. The mismatch with metadata.json must
  // be noticed.
  changed.duration_seconds += 1;
  EXPECT_EQ(evidence(dir, changed).error(), "Backup-Metadaten wurden während der Verifizierung verändert");
  BackupMetadata invalid = metadata;
  // This record differs from the file as well, so the expected text also shows that the algorithm
  // is judged before the mismatch is reported.
  invalid.hash_algorithm = "md5";
  EXPECT_EQ(evidence(dir, invalid).error(), "Unsupported backup hash algorithm");

  std::filesystem::remove(dir + "/a1.aarset");
  // The link leads to a genuine archive, so a check that followed links would accept it.
  std::filesystem::create_symlink(dir + "/a0.aarset", dir + "/a1.aarset");
  EXPECT_EQ(evidence(dir, metadata).error(), "a1.aarset ist keine reguläre Archivdatei");
  EXPECT_FALSE(begin(dir, metadata));
  std::filesystem::remove(dir + "/a1.aarset");
  EXPECT_EQ(evidence(dir, metadata).error(), "No such file or directory (os error 2)");

  // a1.aarset is still missing, so the expected error shows that metadata is read before the
  // archives are examined.
  std::filesystem::remove(dir + "/metadata.json");
  EXPECT_TRUE(evidence(dir, metadata).error().starts_with("Error reading metadata: "));
}

TEST_F(ReceiptTest, SuccessWritesACompactReceipt) {
  verify();
  const std::string text = read_file(receipt);
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  auto parsed = parse_receipt(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->version, 1);
  EXPECT_TRUE(parsed->verified_at.ends_with("+00:00")) << parsed->verified_at;
  // Evidence taken anew still equals the stored one: writing the receipt must not alter anything
  // the evidence covers.
  EXPECT_EQ(parsed->evidence, *evidence(dir, metadata));
  EXPECT_TRUE(text.starts_with("{\"version\":1,\"verified_at\":\"")) << text;
  EXPECT_NE(text.find(",\"evidence\":{\"metadata_sha256\":\""), std::string::npos) << text;
  EXPECT_NE(text.find("{\"archive\":\"a0.aarset\",\"inode\":"), std::string::npos) << text;
  EXPECT_TRUE(holds());
}

TEST_F(ReceiptTest, PrettyRewriteOfTheSameValuesKeepsTheReceipt) {
  verify();
  // Another layout and key order, the same values.
  Json j = json::parse(read_file(dir + "/metadata.json")).value();
  // Only the top-level keys are inserted in reverse; nested values move over whole.
  Json reordered = Json::object();
  for (auto it = j.rbegin(); it != j.rend(); ++it) reordered[it.key()] = it.value();
  write_file(dir + "/metadata.json", reordered.dump(4));
  EXPECT_TRUE(holds());
}

TEST_F(ReceiptTest, ChangesVoidTheReceiptWithoutRemovingIt) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"archive mtime set anew",
       [](const std::string& d) {
         // The first entry is the access time, left alone; the second sets the modification time
         // to 1,600,000,000 s and 5 ns. Content and size stay the same.
         struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 5}};
         ::utimensat(AT_FDCWD, (d + "/a0.aarset").c_str(), times, 0);
       }},
      {"archive replaced by an identical copy",
       [](const std::string& d) {
         // The copy exists beside the original before the rename, so it must have another inode
         // number although the bytes are equal.
         std::filesystem::copy_file(d + "/a0.aarset", d + "/copy");
         std::filesystem::rename(d + "/copy", d + "/a0.aarset");
       }},
      {"archive mode changed",
       [](const std::string& d) {
         // A chmod shows up only in the change time, as the mode is not part of the identity.
         // Within the same clock tick the identity could stay equal.
         pass_ctime(d + "/a1.aarset");
         ::chmod((d + "/a1.aarset").c_str(), 0600);
       }},
      {"hard link added",
       [](const std::string& d) {
         // A new link raises the inode's link count, which also updates its change time.
         pass_ctime(d + "/a1.aarset");
         std::filesystem::create_hard_link(d + "/a1.aarset", d + "/l");
       }},
      {"metadata value changed",
       [](const std::string& d) {
         auto m = *load_backup_metadata(d + "/metadata.json");
         // One second later than the recorded 14:06:10; the file stays a valid record.
         m.end_time = "01.03.2025 14:06:11";
         write_file(d + "/metadata.json", metadata_pretty(m));
       }},
      {"receipt replaced by a link to itself",
       [](const std::string& d) {
         // The relative link resolves to the untouched receipt in the same folder, so only the
         // link itself can be the reason for refusal.
         std::filesystem::rename(d + "/.verification.json", d + "/real.json");
         std::filesystem::create_symlink("real.json", d + "/.verification.json");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own backup, so that changes do not add up.
    TempDir t;
    const std::string d = testing::write_backup(t / "tessary", metadata);
    auto before = begin(d, metadata);
    ASSERT_TRUE(before);
    ASSERT_TRUE(record_success(d, metadata, *before));
    // The receipt must hold first, or the later refusal would say nothing about the change.
    ASSERT_TRUE(receipt_holds(d, *load_backup_metadata(d + "/metadata.json")));
    c.change(d);
    auto now = load_backup_metadata(d + "/metadata.json");
    ASSERT_TRUE(now);
    EXPECT_FALSE(receipt_holds(d, *now));
    // Checking must only refuse the receipt; begin is what removes it.
    EXPECT_TRUE(testing::entry_exists(d + "/.verification.json"));
  }
}

TEST_F(ReceiptTest, ReceiptRecordRules) {
  verify();
  const Json good = json::parse(read_file(receipt)).value();
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    bool valid;
  };
  // The backup stays untouched and only the receipt is edited. Extra keys and another valid time
  // are accepted, while version, structure and evidence must match.
  const Case cases[] = {
      {"unchanged", [](Json&) {}, true},
      {"unknown key", [](Json& j) { j["extra"] = 1; }, true},
      {"other offset", [](Json& j) { j["verified_at"] = "2025-03-01T15:05:09.5+01:00"; }, true},
      {"version 2", [](Json& j) { j["version"] = 2; }, false},
      {"verified_at not RFC 3339", [](Json& j) { j["verified_at"] = "01.03.2025 14:05:09"; }, false},
      {"missing key", [](Json& j) { j["evidence"].erase("archives"); }, false},
      {"archive order swapped",
       [](Json& j) { std::swap(j["evidence"]["archives"][0], j["evidence"]["archives"][1]); }, false},
      {"digest in upper case",
       [](Json& j) {
         // Upper-case hex names the same digest, but the comparison is by exact text.
         std::string s = j["evidence"]["metadata_sha256"];
         for (auto& ch : s) ch = static_cast<char>(std::toupper(ch));
         j["evidence"]["metadata_sha256"] = s;
       },
       false},
  };
  for (const auto& c : cases) {
    Json j = good;
    c.edit(j);
    write_file(receipt, json::compact(j));
    EXPECT_EQ(holds(), c.valid) << c.name;
  }
  const std::string text = json::compact(good);
  // A complete, valid receipt followed by a second JSON value.
  write_file(receipt, text + " {}");
  EXPECT_FALSE(holds()) << "trailing data";
  // substr(1) drops the opening brace, so the version key appears twice with the same value; the
  // repetition alone must cause the refusal.
  write_file(receipt, "{\"version\":1," + text.substr(1));
  EXPECT_FALSE(holds()) << "repeated key";
}

TEST_F(ReceiptTest, BackupWithoutItemsNeverGetsAReceipt) {
  TempDir t;
  const BackupMetadata empty = testing::backup_record("20250301-140509", "standard", 0);
  const std::string d = testing::write_backup(t / "tessary", empty);
  auto before = begin(d, empty);
  // Having no items is no error: begin and record_success both succeed, without even a warning,
  // but no file is written.
  ASSERT_TRUE(before) << before.error();
  auto done = record_success(d, empty, *before);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->has_value());
  EXPECT_FALSE(testing::entry_exists(d + "/.verification.json"));
  EXPECT_FALSE(receipt_holds(d, empty));
}

TEST_F(ReceiptTest, BeginRemovesTheOldReceiptEvenWhenItFails) {
  verify();
  // A missing archive makes the evidence fail, yet the old receipt must be gone, so that a check
  // which never got going cannot leave an earlier result standing.
  std::filesystem::remove(dir + "/a0.aarset");
  EXPECT_FALSE(begin(dir, metadata));
  EXPECT_FALSE(testing::entry_exists(receipt));
}

TEST_F(ReceiptTest, ChangeDuringTheCheckIsAnError) {
  auto before = begin(dir, metadata);
  ASSERT_TRUE(before);
  // The change falls between begin and record_success, where the real check would run, and must
  // get a change time later than the one begin saw.
  pass_ctime(dir + "/a0.aarset");
  ::chmod((dir + "/a0.aarset").c_str(), 0600);
  EXPECT_EQ(record_success(dir, metadata, *before).error(),
            "Backup-Dateien wurden während der Verifizierung verändert; bitte erneut prüfen");
  EXPECT_FALSE(testing::entry_exists(receipt));
}

TEST_F(ReceiptTest, UnwritableReceiptIsAWarning) {
  ::chmod(target.path().c_str(), 0755);
  // Opens data/<timestamp>, data and the root folder in turn, stopping at target, which was opened
  // above. Mode 0755 lets uid 65534 pass through and read but not create files.
  for (auto p = std::filesystem::path(dir); p != target.path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  ::chmod((dir + "/a0.aarset").c_str(), 0644);
  ::chmod((dir + "/a1.aarset").c_str(), 0644);
  ::chmod((dir + "/metadata.json").c_str(), 0644);
  auto text = testing::as_nobody([&] {
    // Calls evidence instead of begin so that nothing needs removing and only the write of the
    // receipt meets the refusal.
    auto before = evidence(dir, metadata);
    if (!before) return "evidence: " + before.error();
    auto done = record_success(dir, metadata, *before);
    if (!done) return "error: " + done.error();
    // Every outcome becomes a distinct text, since only a string comes back from the child.
    return done->value_or("no warning");
  });
  ASSERT_TRUE(text);
  EXPECT_TRUE(
      text->starts_with("Prüfung erfolgreich, aber Prüfergebnis konnte nicht dauerhaft gespeichert werden: "))
      << *text;
  EXPECT_FALSE(testing::entry_exists(receipt));
}

TEST_F(ReceiptTest, ReceiptThatCannotBeRemovedStopsTheBegin) {
  verify();
  ::chmod(target.path().c_str(), 0755);
  // Deleting a file needs write permission on its folder, whatever the file's own mode. With 0755
  // uid 65534 can reach the receipt but not remove it.
  for (auto p = std::filesystem::path(dir); p != target.path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  auto text = testing::as_nobody([&] {
    auto r = begin(dir, metadata);
    return r ? std::string("ok") : r.error();
  });
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Altes Prüfergebnis konnte nicht zurückgesetzt werden: Permission denied (os error 13)");
  // The child shares the file system with the parent, so a removal there would show here.
  EXPECT_TRUE(testing::entry_exists(receipt));
}

}  // namespace
}  // namespace tessary::verification_state
