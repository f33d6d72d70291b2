// Taking over an archive that an interrupted run left, and completing a backup with metadata.json.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backup/archive_step.h"
#include "common/sha256.h"
#include "services/backup_progress.h"
#include "services/cancel.h"
#include "services/work_progress.h"
#include "store/manifests.h"
#include "store/metadata.h"
#include "support/backup_tree.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace tessary::backup {
namespace {

constexpr const char* kSource = "~/Dokumente";
constexpr const char* kArchive = "Dokumente-x.aarset";

// A root and two files with sizes 0, 100 and 200. Their sum, 300, is the source size that the
// backup items in these tests carry, so changing either side breaks the match.
std::vector<ManifestEntry> tree() {
  std::vector<ManifestEntry> m(3);
  const char* paths[] = {"", "a", "b"};
  for (size_t i = 0; i < m.size(); ++i) {
    m[i].p = paths[i];
    m[i].kind = i ? "file" : "dir";
    m[i].s = i * 100;
    m[i].dev = 7;
    m[i].ino = 40 + i;
  }
  return m;
}

// Supplies a data folder for archives and an inventory folder for manifests. The cancel flags are
// shared by the process, so they are cleared before each test, and the backup flag again
// afterwards because tests here set it.
class ArchiveRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    BACKUP_CANCELLED = false;
    VERIFY_CANCELLED = false;
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(inventory);
  }
  void TearDown() override { BACKUP_CANCELLED = false; }

  // An archive file in the data folder and the item that records it.
  BackupItem archive(const std::string& path, const std::string& name, const std::string& bytes) {
    // Digest and size are computed from the same bytes that are written, so item and file agree
    // until a test alters one of them.
    testing::write_file(data + "/" + name, bytes);
    return BackupItem{path, name, sha256_hex(bytes), bytes.size(), 300};
  }

  // Sorted because directory iteration has no fixed order, and the lists are compared as a whole.
  std::vector<std::string> data_names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(data)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay above the two paths, whose initialisers use it.
  testing::TempDir dir;
  const std::string data = dir / "data/20261216-100000";
  const std::string inventory = dir / "inventories/20261216-100000";
};

TEST_F(ArchiveRecords, ResumeCandidate) {
  const auto manifest = tree();
  // No archive file exists for this item. The candidate search gets no data folder and decides
  // from journal and manifest alone; the archive's bytes are checked in a later step.
  const BackupItem item{kSource, kArchive, std::string(64, 'a'), 1234, 300};
  ASSERT_TRUE(save_manifest(inventory, kArchive, manifest));
  struct Case {
    const char* name;
    std::vector<BackupItem> journal;
    // Edits the present scan, while the saved manifest keeps its original content.
    std::function<void(std::vector<ManifestEntry>&)> current;
    bool taken;
  };
  // Copies the valid item and alters one field, so a refusal can be traced to that field.
  auto with = [&](auto f) {
    BackupItem x = item;
    f(x);
    return x;
  };
  // Most refusals change a single thing. The source path is compared as text, so a trailing slash
  // makes it another source. The total sizes are 300 against 299 in the journal case and 301
  // against 300 in the grown source. The added entry has size 0: the total stays at 300, and only
  // comparing the entries themselves reveals it.
  const Case cases[] = {
      {"matching entry", {item}, [](auto&) {}, true},
      {"after other sources", {with([](auto& x) { x.path = "~/Bilder"; }), item}, [](auto&) {}, true},
      {"only the device changed",
       {item},
       [](auto& m) {
         for (auto& e : m) e.dev = 9;
       },
       true},
      {"empty journal", {}, [](auto&) {}, false},
      {"other archive name", {with([](auto& x) { x.archive = "Dokumente-y.aarset"; })}, [](auto&) {}, false},
      {"other source", {with([](auto& x) { x.path = "~/Dokumente/"; })}, [](auto&) {}, false},
      {"journal size differs", {with([](auto& x) { x.source_size_bytes = 299; })}, [](auto&) {}, false},
      {"source grew", {item}, [](auto& m) { m[2].s += 1; }, false},
      {"an inode changed", {item}, [](auto& m) { m[1].ino += 100; }, false},
      {"an entry more", {item}, [](auto& m) { m.push_back(m[1]), m.back().p = "c", m.back().s = 0; }, false},
  };
  for (const auto& c : cases) {
    auto current = manifest;
    c.current(current);
    auto r = resume_candidate(inventory, kSource, kArchive, current, c.journal);
    EXPECT_EQ(r.has_value(), c.taken) << c.name;
    if (r) {
      // The journal's own entry comes back, also when items of other sources stand before it.
      EXPECT_EQ(*r, item) << c.name;
    }
  }
  // No saved manifest, or a damaged one.
  EXPECT_FALSE(resume_candidate(dir / "elsewhere", kSource, kArchive, manifest, {item}));
  // Overwrites the valid manifest that the cases above depend on, so it has to come last.
  testing::write_file(manifest_path_for(inventory, kArchive), "[{\"p\":");
  EXPECT_FALSE(resume_candidate(inventory, kSource, kArchive, manifest, {item}));
}

TEST_F(ArchiveRecords, VerifiedResumeItemChecksTheArchive) {
  const auto manifest = tree();
  ASSERT_TRUE(save_manifest(inventory, kArchive, manifest));
  const std::string bytes = "TSY2AA01 archive bytes of the interrupted run";
  struct Case {
    const char* name;
    // Receives the path of an archive that was just written intact and changes what lies there.
    std::function<void(const std::string& file)> damage;
    bool taken;
  };
  // The tampered file keeps its length, so the size can't give it away and the digest has to.
  const Case cases[] = {
      {"intact", [](auto&) {}, true},
      {"truncated", [&](auto& f) { testing::write_file(f, bytes.substr(0, 10)); }, false},
      {"tampered, same size", [&](auto& f) { testing::write_file(f, "X" + bytes.substr(1)); }, false},
      {"missing", [](auto& f) { std::filesystem::remove(f); }, false},
      {"a folder in its place",
       [](auto& f) {
         std::filesystem::remove(f);
         std::filesystem::create_directory(f);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case leaves a folder under the archive's name, which has to be removed before a
    // file can be written there.
    std::filesystem::remove_all(data + "/" + kArchive);
    const BackupItem item = archive(kSource, kArchive, bytes);
    c.damage(data + "/" + kArchive);
    // Listed after the damage, so the later comparison measures only what the check itself did.
    const auto names = data_names();
    std::vector<std::string> lines;
    // The outer optional merely lets the variable exist before the session's block. The Result
    // carries real errors, and the inner optional tells whether an archive was taken over. A
    // damaged or missing archive is no error: the call succeeds with nothing inside.
    std::optional<Result<std::optional<BackupItem>>> r;
    {
      auto session =
          work_progress::Session::with_sink([&](const std::string& line, bool) { lines.push_back(line); });
      r = verified_resume_item(data, inventory, kSource, kArchive, manifest, {item});
    }
    ASSERT_TRUE(*r) << r->error();
    EXPECT_EQ(r->value().has_value(), c.taken);
    if (c.taken) {
      EXPECT_EQ(r->value(), item);
    }
    EXPECT_EQ(data_names(), names) << "a resume check writes nothing";
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
      return l.starts_with("Bereits geprüftes Archiv für Fortsetzung prüfen: ~/Dokumente");
    }));
  }

  // No candidate: nothing is read, nor is the cancel flag looked at.
  BACKUP_CANCELLED = true;
  auto none = verified_resume_item(data, inventory, "~/Bilder", kArchive, manifest, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A candidate under cancellation: the run stops, whatever the check found.
  const BackupItem item = archive(kSource, kArchive, bytes);
  // The archive is intact and would be accepted, yet the result is an error and not an empty
  // success, which would read as "archive this source again".
  auto stopped = verified_resume_item(data, inventory, kSource, kArchive, manifest, {item});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Backup abgebrochen");
}

class FinishFrozenBackup : public ArchiveRecords {
 protected:
  // Besides building the record it writes both archives into the data folder, so a call also
  // restores files that were spoiled earlier.
  BackupMetadata metadata() {
    BackupMetadata m = testing::backup_record("20261216-100000", "standard", 0);
    m.items = {archive(kSource, kArchive, "erstes Archiv"),
               archive("~/Bilder", "Bilder-y.aarset", "zweites")};
    return m;
  }
  bool has_metadata() const { return std::filesystem::exists(data + "/metadata.json"); }
};

TEST_F(FinishFrozenBackup, WritesMetadataLast) {
  const auto m = metadata();
  auto sink = testing::make_recording_sink();
  {
    auto progress = BackupProgress::attach(sink);
    ChecksAhead checks;
    // Only the first archive is checked ahead; the second has no entry, which shows that the two
    // ways can be mixed in one backup.
    checks[m.items[0].archive] = std::make_unique<restore::VerifyAhead>(data, m.items[0]);
    auto r = finish_frozen_backup(data, m, &checks);
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_EQ(testing::read_file(data + "/metadata.json"), metadata_pretty(m));
  auto loaded = load_backup_metadata(data + "/metadata.json");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, m);
  // Finishing also writes the list of skipped sockets. Capitals sort before small letters, hence
  // the archives come first.
  EXPECT_EQ(data_names(), (std::vector<std::string>{"Bilder-y.aarset", kArchive, "metadata.json",
                                                    "skipped-runtime-sockets.json"}));
}

TEST_F(FinishFrozenBackup, RefusesAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(BackupMetadata&)> spoil;
    std::string error;
  };
  // "zweitez" is as long as "zweites", so only the digest tells them apart. "erstes" is shorter
  // than "erstes Archiv" and is refused by its size.
  const Case cases[] = {
      {"tampered archive", [&](auto&) { testing::write_file(data + "/Bilder-y.aarset", "zweitez"); },
       "SHA-256 mismatch: Bilder-y.aarset"},
      {"truncated archive", [&](auto&) { testing::write_file(data + "/" + kArchive, "erstes"); },
       "Archive size mismatch: Dokumente-x.aarset"},
      {"missing archive", [&](auto&) { std::filesystem::remove(data + "/Bilder-y.aarset"); },
       "Bilder-y.aarset: No such file or directory (os error 2)"},
      {"no items", [](auto& m) { m.items.clear(); }, "Keine Daten für das Backup ausgewählt"},
      {"invalid record", [](auto& m) { m.hash_algorithm = "md5"; }, "Unsupported backup hash algorithm"},
      // Noticed first by the archive check's hashing, with its own text.
      {"cancelled", [](auto&) { BACKUP_CANCELLED = true; }, "Vorgang abgebrochen"},
  };
  // Each case also with the archives' digests computed ahead, started before the archive is spoiled.
  for (bool ahead : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (ahead ? ", checked ahead" : ""));
      // Starts from an empty folder, since the previous case left spoiled or missing archives
      // behind.
      std::filesystem::remove_all(data);
      std::filesystem::create_directories(data);
      auto m = metadata();
      ChecksAhead checks;
      if (ahead)
        for (const auto& item : m.items)
          checks[item.archive] = std::make_unique<restore::VerifyAhead>(data, item);
      // Spoils the archive after the checks ahead were started, which may already have read the
      // good bytes. A result obtained that way must not let the changed file through.
      c.spoil(m);
      auto r = finish_frozen_backup(data, m, &checks);
      // Cleared before the assertions. The cancelled case ends the first round, so the flag would
      // otherwise carry over into the second.
      BACKUP_CANCELLED = false;
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(has_metadata());
    }
  }
}

TEST_F(FinishFrozenBackup, ACheckAheadOfAnotherRecordIsNotUsed) {
  auto m = metadata();
  // Same archive name, but with the digest of the altered bytes. The check ahead therefore
  // succeeds for its own record, and finding it by name isn't enough: the record has to match too,
  // or the altered file would be accepted.
  BackupItem other = m.items[1];
  other.hash = sha256_hex("zweitez");
  testing::write_file(data + "/Bilder-y.aarset", "zweitez");
  ChecksAhead checks;
  checks[other.archive] = std::make_unique<restore::VerifyAhead>(data, other);  // it passes
  auto r = finish_frozen_backup(data, m, &checks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SHA-256 mismatch: Bilder-y.aarset");
  EXPECT_FALSE(has_metadata());
}

}  // namespace
}  // namespace tessary::backup
