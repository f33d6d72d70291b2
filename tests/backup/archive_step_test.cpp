// The archive step on real volumes: a btrfs source, a btrfs target (sparse, large enough for the
// 7 GiB headroom a new archive asks for) and an exFAT target that cannot hard-link.
#include "backup/archive_step.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/apple_archive.h"
#include "archive/archive_digest.h"
#include "archive/ram_parts.h"
#include "archive/scanner.h"
#include "platform/xattr.h"
#include "services/cancel.h"
#include "services/throttle.h"
#include "services/work_progress.h"
#include "support/backup_volumes.h"
#include "support/temp_dir.h"

namespace tessary::backup {
namespace {

// The names directly inside folder, hidden ones included. Directory order is unspecified, so they
// are sorted to compare with a fixed list. The tests use this to show that no temporary file stays
// behind.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Uses lstat so that a link would give its own inode and not that of its target. A failed call is
// recorded and gives 0.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Returns a reference so that callers can edit the entry in place. A missing path is recorded as a
// failure and gives the first entry, so m must not be empty.
ManifestEntry& entry_at(std::vector<ManifestEntry>& m, const std::string& p) {
  for (auto& e : m)
    if (e.p == p) return e;
  ADD_FAILURE() << "no entry " << p;
  return m.front();
}

// Sets BACKUP_CANCELLED as soon as this thread's progress shows an activity starting with prefix.
class CancelAtPhase {
 public:
  // The sink owns the prefix and stays in place as long as the object lives, which must therefore
  // span the whole operation. The flag is not reset here; that is left to the caller.
  explicit CancelAtPhase(std::string prefix)
      : session_(
            work_progress::Session::with_sink([prefix = std::move(prefix)](const std::string& line, bool) {
              if (line.starts_with(prefix)) BACKUP_CANCELLED = true;
            })) {}

 private:
  work_progress::Session session_;
};

// Mounts the two volumes and fills the source with the kinds of entry an archive has to keep: an
// empty file, a larger one with a non-ASCII name, a hard link, a symbolic link and an extended
// attribute. The tests start with an empty data folder and a manifest that matches the source.
class ArchiveStep : public testing::BackupVolumeTest {
 protected:
  void SetUp() override {
    BackupVolumeTest::SetUp();
    // GoogleTest does not end this method when the base one skips or fails, so without the return
    // the mounts below would still be tried.
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string volume = mount_volume("Daten", testing::VolumeFs::Btrfs, 256ull << 20);
    // 10 GiB leaves about 3 GiB above the headroom, which the case for too little room relies on.
    target = mount_volume("Backup", testing::VolumeFs::Btrfs, 10ull << 30);
    ASSERT_FALSE(volume.empty());
    ASSERT_FALSE(target.empty());
    source = volume + "/Dokumente";
    testing::write_file(source + "/notes.txt", "Einkaufsliste\n");
    testing::write_file(source + "/leer.txt", "");
    testing::write_file(source + "/Fotos/Übersicht.md", std::string(300000, 'f'));
    // Two names for one inode; a symbolic link with a relative target follows.
    ASSERT_EQ(::link((source + "/notes.txt").c_str(), (source + "/notes-link.txt").c_str()), 0);
    ASSERT_EQ(::symlink("Fotos/Übersicht.md", (source + "/zuletzt").c_str()), 0);
    ASSERT_TRUE(platform::set_xattr(source + "/notes.txt", "color", "blue"));
    // Scanned after the last change to the source. The attribute and the hard link both alter the
    // status time of notes.txt, and a manifest from before them would make the rescan report a
    // changed source.
    auto m = snapshot_with_phase(source, "Quelle lesen");
    ASSERT_TRUE(m) << m.error().message;
    manifest = *m;
    data = target + "/data/20261216-100000";
    std::filesystem::create_directories(data);
  }

  // A member, so that the override lasts from before SetUp to the end of the test.
  ram_parts::ScopedReadyOverride memory{true};
  std::string source;
  std::string target;
  std::string data;
  std::vector<ManifestEntry> manifest;
};

TEST_F(ArchiveStep, NewArchiveThenReuseByHardLink) {
  const std::string archive = data + "/Dokumente.aarset";
  // Takes just the two paths, while the failure cases mostly pass a manifest of their own to
  // create_verified_archive_from_snapshot.
  auto made = create_verified_archive(source, archive);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(names_in(data), std::vector<std::string>{"Dokumente.aarset"});
  auto proved = verify_archive_source(archive, "Dokumente", manifest);
  EXPECT_TRUE(proved) << proved.error();

  // On the same volume as the first archive, since a hard link cannot cross file systems.
  const std::string next = target + "/data/20261217-100000";
  std::filesystem::create_directories(next);
  auto reused = reuse_archive(archive, next + "/Dokumente.aarset");
  ASSERT_TRUE(reused) << reused.error();
  // The value says whether the bytes had to be copied: false here for a link, true in the exFAT
  // test below. The equal inode confirms it.
  EXPECT_FALSE(*reused);
  EXPECT_EQ(inode_of(next + "/Dokumente.aarset"), inode_of(archive));
  EXPECT_EQ(names_in(next), std::vector<std::string>{"Dokumente.aarset"});
  proved = verify_archive_source(next + "/Dokumente.aarset", "Dokumente", manifest);
  EXPECT_TRUE(proved) << proved.error();

  // Against another version of the source, the reused archive fails its proof.
  auto other = manifest;
  // Changes one digest in a copy of the manifest. The archive is intact, so the proof fails only
  // because it no longer describes this source.
  entry_at(other, "notes.txt").hash = std::string(64, '0');
  EXPECT_FALSE(verify_archive_source(next + "/Dokumente.aarset", "Dokumente", other));
}

TEST_F(ArchiveStep, ReuseCopiesWhereTheTargetCannotLink) {
  const std::string fat = mount_volume("Stick", testing::VolumeFs::Exfat, 64ull << 20);
  ASSERT_FALSE(fat.empty());
  const std::string archive = data + "/Dokumente.aarset";
  ASSERT_TRUE(create_verified_archive(source, archive));
  std::filesystem::create_directories(fat + "/alt");
  std::filesystem::create_directories(fat + "/neu");
  // Puts the earlier archive on the exFAT volume first. With both paths of the reuse on one
  // volume, the link fails because of the file system and not because it would cross volumes.
  ASSERT_TRUE(throttle::copy_file(archive, fat + "/alt/Dokumente.aarset"));

  auto reused = reuse_archive(fat + "/alt/Dokumente.aarset", fat + "/neu/Dokumente.aarset");
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_TRUE(*reused);
  EXPECT_EQ(names_in(fat + "/neu"), std::vector<std::string>{"Dokumente.aarset"});
  EXPECT_EQ(hash_file(fat + "/neu/Dokumente.aarset"), hash_file(archive));
  // The copy has to stand the same proof as a linked archive, not just have an equal digest.
  auto proved = verify_archive_source(fat + "/neu/Dokumente.aarset", "Dokumente", manifest);
  EXPECT_TRUE(proved) << proved.error();
}

TEST_F(ArchiveStep, ReuseFailuresLeaveNothingBehind) {
  auto r = reuse_archive(data + "/fehlt.aarset", data + "/neu.aarset");
  ASSERT_FALSE(r);
  // The message carries the destination path although it is the source that does not exist.
  EXPECT_EQ(r.error(), data + "/neu.aarset: No such file or directory (os error 2)");
  EXPECT_EQ(names_in(data), std::vector<std::string>{});
  // The source is missing here too, yet the error is about the destination, so its parent is
  // looked at first.
  EXPECT_EQ(reuse_archive(data + "/fehlt.aarset", "/").error(), "Missing parent");
}

TEST_F(ArchiveStep, FailuresAndCancellationLeaveNothingBehind) {
  const std::string archive = data + "/Dokumente.aarset";
  // A case with both texts empty asks only for a failure and an empty data folder.
  struct Case {
    const char* name;
    std::function<Status()> run;
    std::string error;  // "" when only the start is checked, then prefix below
    std::string prefix;
  };
  // Builds a runner that passes an edited copy of the manifest, so the cases do not affect each
  // other. The edit is captured by value because the parameter is gone when the runner is called.
  auto with = [&](std::function<void(std::vector<ManifestEntry>&)> edit) {
    return [&, edit] {
      auto m = manifest;
      edit(m);
      return create_verified_archive_from_snapshot(source, archive, m);
    };
  };
  auto cancel_at = [&](const char* phase) {
    return [&, phase] {
      // Lives until the result has been built, so the sink sees the activities of the whole call.
      CancelAtPhase cancel(phase);
      return create_verified_archive_from_snapshot(source, archive, manifest);
    };
  };
  // The source itself stays untouched; the edited manifest plays the part of an earlier or
  // different state. For the room cases the empty file claims 3 GiB, which with the 7 GiB headroom
  // needs the full 10 GiB of a volume that cannot offer all of it. UINT64_MAX shows that adding to
  // the size must not wrap round to a small number and let the archive start.
  const Case cases[] = {
      {"cancelled before it starts",
       [&] {
         BACKUP_CANCELLED = true;
         return create_verified_archive(source, archive);
       },
       "Backup abgebrochen", ""},
      {"verification flag counts too",
       [&] {
         VERIFY_CANCELLED = true;
         auto r = create_verified_archive_from_snapshot(source, archive, manifest);
         // Reset here because the loop below only resets BACKUP_CANCELLED.
         VERIFY_CANCELLED = false;
         return r;
       },
       "Backup abgebrochen", ""},
      {"cancelled while a part is built", cancel_at("Teilarchiv 1 im RAM"), "Backup abgebrochen", ""},
      {"cancelled during the rescan", cancel_at("Quelländerungen prüfen"), "Backup abgebrochen", ""},
      {"source changed between scan and rescan", with([](auto& m) { entry_at(m, "leer.txt").ino += 1; }),
       source +
           ": Quelle während der Sicherung verändert. Schreibende Programme schließen und Backup erneut "
           "starten.\n" +
           source + "/leer.txt: Dateiidentität, Eigentümer oder Statuszeit",
       ""},
      {"stream differs from the manifest", with([](auto& m) { entry_at(m, "leer.txt").mode = 0100600; }), "",
       ""},
      {"not enough room", with([](auto& m) { entry_at(m, "leer.txt").s = uint64_t{3} << 30; }), "",
       data + ": Nicht genug freier Speicher: "},
      {"no room at all", with([](auto& m) { entry_at(m, "leer.txt").s = UINT64_MAX; }), "",
       data + ": Nicht genug freier Speicher: "},
      {"root without a name",
       [&] { return create_verified_archive_from_snapshot(source + "/..", archive, manifest); },
       "Ungültige Quellwurzel", ""},
      {"destination without a folder",
       [&] { return create_verified_archive_from_snapshot(source, "/", manifest); }, "Missing parent", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    // Comes before the assertions, so that neither the next case nor a later test starts cancelled
    // when one fails.
    BACKUP_CANCELLED = false;
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
    if (!c.prefix.empty()) {
      EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    }
    // Checked after each case: neither the archive nor a part of it may remain, however far the
    // run got.
    EXPECT_EQ(names_in(data), std::vector<std::string>{});
  }

  // A root whose name is not UTF-8.
  const std::string odd = std::filesystem::path(source).parent_path().string() + "/\xff";
  ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
  EXPECT_EQ(create_verified_archive(odd, archive).error(), "Ungültige Quellwurzel");
  EXPECT_EQ(names_in(data), std::vector<std::string>{});
}

TEST_F(ArchiveStep, PlainArchiveIsReadBackInFull) {
  // Two separate files with equal content, mode and times, so that only their identity tells them apart.
  testing::write_file(source + "/Paar/a", "gleich");
  testing::write_file(source + "/Paar/b", "gleich");
  // Access and modification time, each with 5 nanoseconds, so that both files agree to the last
  // digit.
  const struct timespec times[2] = {{1700000000, 5}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (source + "/Paar/a").c_str(), times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (source + "/Paar/b").c_str(), times, 0), 0);
  // The manifest from SetUp does not know the Paar folder, so the source is scanned again, after
  // the times are set.
  auto scanned = snapshot_with_phase(source, "Quelle lesen");
  ASSERT_TRUE(scanned) << scanned.error().message;
  const auto& m = *scanned;
  const std::string archive = data + "/Dokumente.aar";
  // Writes a single plain archive without the verified step, so the reading back in full falls to
  // verify_archive_source alone.
  auto made = apple_archive::create(source, archive);
  ASSERT_TRUE(made) << made.error();

  auto proved = verify_archive_source(archive, "Dokumente", m);
  EXPECT_TRUE(proved) << proved.error();

  // Looks in the unedited manifest m. The position is valid in an edited copy as long as nothing
  // before it was inserted or removed.
  auto index_of = [&](const std::string& p) {
    for (size_t i = 0; i < m.size(); ++i)
      if (m[i].p == p) return i;
    ADD_FAILURE() << p;
    return size_t{0};
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<ManifestEntry>&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {"an entry more",
       [&](auto& x) {
         // Copied out first, because the insert may move the elements. The name sorts directly
         // behind notes.txt, so the entry goes in right after it.
         auto extra = x[index_of("notes.txt")];
         extra.p = "notes.txu";
         x.insert(x.begin() + index_of("notes.txt") + 1, extra);
       },
       archive + ": Anzahl der Archiveinträge stimmt nicht: erwartet " + std::to_string(m.size() + 1) +
           ", zurückgelesen " + std::to_string(m.size()) + "; fehlend: [\"notes.txu\"]; zusätzlich: []"},
      {"twelve entries more, the first ten named in byte order",
       [&](auto& x) {
         // Appends zusatz11 down to zusatz00, the reverse of byte order. The message must still
         // begin with zusatz00 and stop at zusatz09, so zusatz10 and zusatz11 are counted but not
         // named.
         for (int i = 11; i >= 0; --i) {
           x.push_back(x[index_of("notes.txt")]);
           x.back().p = (i < 10 ? "zusatz0" : "zusatz") + std::to_string(i);
         }
       },
       archive + ": Anzahl der Archiveinträge stimmt nicht: erwartet " + std::to_string(m.size() + 12) +
           ", zurückgelesen " + std::to_string(m.size()) +
           "; fehlend: [\"zusatz00\", \"zusatz01\", \"zusatz02\", \"zusatz03\", \"zusatz04\", "
           "\"zusatz05\", \"zusatz06\", \"zusatz07\", \"zusatz08\", \"zusatz09\"]; zusätzlich: []"},
      {"an entry less", [&](auto& x) { x.erase(x.begin() + index_of("leer.txt")); },
       archive + ": Anzahl der Archiveinträge stimmt nicht: erwartet " + std::to_string(m.size() - 1) +
           ", zurückgelesen " + std::to_string(m.size()) + "; fehlend: []; zusätzlich: [\"leer.txt\"]"},
      {"a mode differs", [&](auto& x) { x[index_of("Paar/b")].mode = 0100600; },
       archive + ": Archiv-Rückleseprüfung fehlgeschlagen bei Dokumente/Paar/b: Zugriffsmodus"},
      {"the root differs", [&](auto& x) { x[0].m += 1; },
       archive + ": Archiv-Rückleseprüfung fehlgeschlagen bei Dokumente: Änderungszeit"},
      {"hard link came back as two files",
       [&](auto& x) {
         // The manifest now claims that a and b are one file, while the archive holds two.
         // Content, mode and times agree, so no comparison of single entries fails first and the
         // lost link is what gets reported.
         x[index_of("Paar/b")].dev = x[index_of("Paar/a")].dev;
         x[index_of("Paar/b")].ino = x[index_of("Paar/a")].ino;
       },
       archive + ": Hardlink-Beziehung verloren"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, because c.edit changes it in place and the expected counts are based
    // on m.size().
    auto edited = m;
    c.edit(edited);
    auto r = verify_archive_source(archive, "Dokumente", edited);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The proofs, passed and failed, must have left the archive in place and nothing beside it.
  EXPECT_EQ(names_in(data), std::vector<std::string>{"Dokumente.aar"});
}

}  // namespace
}  // namespace tessary::backup
