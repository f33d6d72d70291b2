// Telling whether a source is still the version that was archived: the manifest comparison behind reuse
// and resume, and the rescan that fails an archive whose source changed meanwhile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/scanner.h"
#include "backup/archive_step.h"
#include "platform/xattr.h"
#include "store/manifests.h"
#include "support/mount_namespace.h"
#include "support/temp_dir.h"

namespace tessary::backup {
namespace {

// A plain file record. Calls differ only in path, device and inode, so a test can change one
// further field and know that it alone made the difference.
ManifestEntry entry(std::string p, uint64_t dev, uint64_t ino) {
  ManifestEntry e;
  e.p = std::move(p);
  e.kind = "file";
  e.s = 3;
  e.hash = std::string(64, 'a');
  e.mode = 0100644;
  e.dev = dev;
  e.ino = ino;
  return e;
}

// The answer of the comparison read one record at a time, and of the one read ahead by its digest.
void expect_same(const std::string& dir, const char* archive, const std::vector<ManifestEntry>& current,
                 bool same, const std::string& name) {
  EXPECT_EQ(same_stored_version(dir, archive, current), same) << name;
  // Built from folder and archive name alone, before the present scan is handed over. Both ways
  // must give the same answer, so every case runs through both.
  StoredVersionAhead ahead(dir, archive);
  EXPECT_EQ(ahead.matches(current), same) << name << " (read ahead)";
}

TEST(SameSourceVersion, IgnoresTheDeviceAndNothingElse) {
  // A root, a file with an extended attribute and a link, so that the fields specific to
  // attributes and links can be varied too.
  std::vector<ManifestEntry> stored = {entry("", 1, 10), entry("a", 1, 11), entry("b", 1, 12)};
  stored[1].xattrs.edit()["ab"] = std::string(64, 'c');
  stored[2].kind = "link";
  stored[2].s = 0;
  stored[2].hash = "";
  stored[2].link = std::vector<uint8_t>{'x', 'y'};
  struct Case {
    const char* name;
    std::function<void(std::vector<ManifestEntry>&)> change;
    bool same;
  };
  // Each refused case makes one edit to a copy of the stored list. An empty link target is not the
  // same as having none, and the same records in another order are a different version.
  const Case cases[] = {
      {"unchanged", [](auto&) {}, true},
      {"every device differs",
       [](auto& m) {
         for (auto& e : m) e.dev = 99;
       },
       true},
      {"one inode differs", [](auto& m) { m[2].ino = 13; }, false},
      {"a size differs", [](auto& m) { m[1].s = 4; }, false},
      {"a status-change time differs", [](auto& m) { m[1].cn = 1; }, false},
      {"an owner differs", [](auto& m) { m[1].uid = 501; }, false},
      {"an attribute more", [](auto& m) { m[1].xattrs.edit()["x"] = "y"; }, false},
      {"an attribute's name and value split elsewhere",
       [](auto& m) {
         // Name and value joined give the same text before and after: "ab" plus 64 times c, or "a"
         // plus "b" and 64 times c. A digest over fields simply strung together would miss the
         // change, so the boundary between them has to count.
         m[1].xattrs.edit().clear();
         m[1].xattrs.edit()["a"] = "b" + std::string(64, 'c');
       },
       false},
      {"a kind differs", [](auto& m) { m[1].kind = "dir"; }, false},
      {"a content digest differs", [](auto& m) { m[1].hash = std::string(64, 'b'); }, false},
      {"a link target differs", [](auto& m) { m[2].link = std::vector<uint8_t>{'x'}; }, false},
      {"a link where there was none", [](auto& m) { m[1].link = std::vector<uint8_t>{}; }, false},
      {"a mode differs", [](auto& m) { m[1].mode = 0100600; }, false},
      {"a group differs", [](auto& m) { m[1].gid = 20; }, false},
      {"a modification time differs", [](auto& m) { m[1].m = 5; }, false},
      {"its nanoseconds differ", [](auto& m) { m[1].mn = 5; }, false},
      {"a status-change second differs", [](auto& m) { m[1].c = 5; }, false},
      {"the flags differ", [](auto& m) { m[1].flags = 0x8000; }, false},
      {"an ACL differs", [](auto& m) { m[1].acl = "user:501:allow:read"; }, false},
      {"a path differs", [](auto& m) { m[1].p = "aa"; }, false},
      {"an entry more", [](auto& m) { m.push_back(entry("c", 1, 14)); }, false},
      {"an entry less", [](auto& m) { m.pop_back(); }, false},
      {"same entries, other order", [](auto& m) { std::swap(m[1], m[2]); }, false},
  };
  testing::TempDir dir;
  // Saved once and only read by the cases, which alter their own copies.
  ASSERT_TRUE(save_manifest(dir.path(), "a.aarset", stored));
  for (const auto& c : cases) {
    auto current = stored;
    c.change(current);
    expect_same(dir.path(), "a.aarset", current, c.same, c.name);
  }
  // An empty manifest is a valid record and matches an empty scan, unlike a missing one, which
  // matches nothing.
  ASSERT_TRUE(save_manifest(dir.path(), "empty.aarset", {}));
  expect_same(dir.path(), "empty.aarset", {}, true, "empty");
  expect_same(dir.path(), "empty.aarset", stored, false, "empty against three");

  // A manifest that can't be found answers "not the same" and isn't an error, so the source would
  // simply be archived anew.
  expect_same(dir.path(), "missing.aarset", stored, false, "missing");
  const std::string path = manifest_path_for(dir.path(), "a.aarset");
  const std::string text = testing::read_file(path);
  // One character too many at the end, one too few there, and the second character missing. The
  // scan still equals what was saved, so the negative answer comes from the damaged text alone.
  // The first spoiled text checks that reading doesn't stop contentedly at the closing bracket.
  for (const std::string& spoiled : {text + "x", text.substr(0, text.size() - 1), "[" + text.substr(2)}) {
    testing::write_file(path, spoiled);
    expect_same(dir.path(), "a.aarset", stored, false, spoiled.substr(0, 40));
  }
}

// Records are digested in groups: a manifest of several groups and a part of one, changed in one record
// of the first, of a middle and of the last group.
TEST(SameSourceVersion, ReadAheadOverManyGroups) {
  std::vector<ManifestEntry> stored;
  // Gives 8197 records: two full groups of 4096 and a last one of 5.
  for (int i = 0; i < 2 * 4096 + 5; ++i) {
    char p[16];
    // Padding to six digits keeps the paths in the same order as text and as numbers.
    std::snprintf(p, sizeof p, "f%06d", i);
    stored.push_back(entry(p, 1, 100 + i));
  }
  testing::TempDir dir;
  ASSERT_TRUE(save_manifest(dir.path(), "a.aarset", stored));
  expect_same(dir.path(), "a.aarset", stored, true, "unchanged");
  // Index 0 lies in the first group, 4096 is the first record of the second, and 8196 is the last
  // record of the incomplete third.
  for (size_t at : {size_t{0}, size_t{4096}, stored.size() - 1}) {
    auto current = stored;
    current[at].mn = 7;
    expect_same(dir.path(), "a.aarset", current, false, "changed at " + std::to_string(at));
  }
}

// Follows directly after the source path, hence the colon at the start. The line break at the end
// lets the list of changes begin on its own line.
constexpr const char* kChanged =
    ": Quelle während der Sicherung verändert. Schreibende Programme schließen und Backup erneut starten.\n";

// The rescan sees the tree as it is; the manifest "taken before" is that tree's scan with the case's edit,
// so each case names exactly one change, whatever the clock's granularity.
class EnsureUnchanged : public testing::MountNamespaceTest {
 protected:
  void SetUp() override {
    MountNamespaceTest::SetUp();
    // The base may have skipped or failed without stopping this function, and mounting a volume
    // would then make no sense.
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string volume = mount_volume("Daten", testing::VolumeFs::Ext4, 64ull << 20);
    ASSERT_FALSE(volume.empty());
    source = volume + "/Projekt";
    // The scan yields four entries in path order: the root with an empty path, a.txt, sub and
    // sub/b.txt. Tests rely on this order when they erase the second entry to mean a.txt.
    testing::write_file(source + "/a.txt", "alpha");
    testing::write_file(source + "/sub/b.txt", "beta");
    // The comparison reports these two attributes in a way of their own, so both have to be
    // present in the scan.
    ASSERT_TRUE(platform::set_xattr(source + "/a.txt", "com.apple.quarantine", "0083;neu"));
    ASSERT_TRUE(platform::set_xattr(source + "/sub/b.txt", "com.apple.provenance", "p"));
    auto m = snapshot_with_phase(source, "Quelle lesen");
    ASSERT_TRUE(m) << m.error().message;
    now = *m;
  }

  // Returns a reference into the list, which adding or removing entries would invalidate. For an
  // unknown path it records a failure and hands out the first entry so that the test can go on;
  // the list must not be empty.
  ManifestEntry& at(std::vector<ManifestEntry>& m, const std::string& p) {
    for (auto& e : m)
      if (e.p == p) return e;
    ADD_FAILURE() << "no entry " << p;
    return m.front();
  }

  std::string source;
  std::vector<ManifestEntry> now;
};

TEST_F(EnsureUnchanged, NamesEachKindOfChange) {
  using Edit = std::function<void(std::vector<ManifestEntry>&)>;
  struct Case {
    const char* name;
    Edit before;        // what the tree looked like at the first scan
    std::string lines;  // "{s}" stands for the source path
  };
  // Captures path and edit by value, because the returned function runs long after this call has
  // ended.
  auto edit = [this](const char* p, std::function<void(ManifestEntry&)> f) -> Edit {
    return [this, p, f](auto& m) { f(at(m, p)); };
  };
  // The edits apply to the earlier state, so they read backwards: an entry erased here was added
  // since, and one appended here has been removed. A quarantine attribute that appears is reported
  // under two headings, a changed value under one, and an appearing provenance attribute also
  // under one. The last case edits sub/b.txt first, yet a.txt must be reported first.
  const Case cases[] = {
      {"nothing", [](auto&) {}, ""},
      {"added", [](auto& m) { m.erase(m.begin() + 1); }, "{s}/a.txt: neu hinzugekommen"},
      {"removed", [](auto& m) { m.push_back(m.back()), m.back().p = "sub/z.txt"; },
       "{s}/sub/z.txt: entfernt"},
      {"content", edit("sub/b.txt", [](auto& e) { e.hash = std::string(64, '0'); }),
       "{s}/sub/b.txt: Dateiinhalt (SHA-256)"},
      {"size and mode", edit("a.txt", [](auto& e) { e.s = 1, e.mode = 0100600; }),
       "{s}/a.txt: Dateigröße, Zugriffsmodus"},
      {"root changed", edit("", [](auto& e) { e.m -= 1; }), "{s}: Änderungszeit"},
      {"quarantine value only", edit("a.txt", [](auto& e) { e.xattrs["com.apple.quarantine"] = "alt"; }),
       "{s}/a.txt: Quellattribut com.apple.quarantine"},
      {"quarantine appeared", edit("a.txt", [](auto& e) { e.xattrs.edit().erase("com.apple.quarantine"); }),
       "{s}/a.txt: Erweitertes Attribut com.apple.quarantine, Quellattribut com.apple.quarantine"},
      {"provenance appeared",
       edit("sub/b.txt", [](auto& e) { e.xattrs.edit().erase("com.apple.provenance"); }),
       "{s}/sub/b.txt: Quellattribut com.apple.provenance"},
      {"status-change time only", edit("a.txt", [](auto& e) { e.cn ^= 1; }),
       "{s}/a.txt: Dateiidentität, Eigentümer oder Statuszeit"},
      {"inode only", edit("a.txt", [](auto& e) { e.ino += 1; }),
       "{s}/a.txt: Dateiidentität, Eigentümer oder Statuszeit"},
      {"owner only", edit("sub", [](auto& e) { e.uid += 1; }),
       "{s}/sub: Dateiidentität, Eigentümer oder Statuszeit"},
      {"device only", edit("sub", [](auto& e) { e.dev += 1; }),
       "{s}/sub: Dateiidentität, Eigentümer oder Statuszeit"},
      {"two changes in path order", [&](auto& m) { at(m, "sub/b.txt").ino += 1, at(m, "a.txt").m += 1; },
       "{s}/a.txt: Änderungszeit\n{s}/sub/b.txt: Dateiidentität, Eigentümer oder Statuszeit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that edits don't add up.
    auto before = now;
    c.before(before);
    auto r = ensure_unchanged(source, before);
    if (c.lines.empty()) {
      EXPECT_TRUE(r) << r.error();
      continue;
    }
    std::string expected = source + kChanged + c.lines;
    // Replaces the three characters of "{s}" until none are left; a case may name the source on
    // several lines.
    for (size_t pos; (pos = expected.find("{s}")) != std::string::npos;) expected.replace(pos, 3, source);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected);
  }
}

TEST_F(EnsureUnchanged, StopsAfterTenLines) {
  // Names from 100 to 124 have equal length, so they sort the same as text and as numbers.
  for (int i = 0; i < 25; ++i) testing::write_file(source + "/neu/" + std::to_string(100 + i), "x");
  auto after = snapshot_with_phase(source, "Quelle lesen");
  ASSERT_TRUE(after) << after.error().message;
  auto before = *after;
  // Removes the folder "neu" as well as its 25 files from the earlier state. With the root edit
  // below this makes 27 changes, well over the limit.
  std::erase_if(before, [](const ManifestEntry& e) { return e.p.starts_with("neu"); });
  at(before, "").m -= 1;
  auto r = ensure_unchanged(source, before);
  ASSERT_FALSE(r);
  std::string expected =
      source + kChanged + source + ": Änderungszeit\n" + source + "/neu: neu hinzugekommen";
  // The root and the new folder take two of the ten lines, so eight files follow, 100 to 107, and
  // then the note that more changes exist.
  for (int i = 0; i < 8; ++i)
    expected += "\n" + source + "/neu/" + std::to_string(100 + i) + ": neu hinzugekommen";
  expected += "\nWeitere Änderungen vorhanden.";
  EXPECT_EQ(r.error(), expected);

  // Exactly ten changes: no continuation line.
  before = *after;
  // The prefix matches 100 to 109 and nothing else, which is exactly ten. The folder itself stays
  // in the earlier state and adds no line.
  std::erase_if(before, [](const ManifestEntry& e) { return e.p.starts_with("neu/10"); });
  r = ensure_unchanged(source, before);
  ASSERT_FALSE(r);
  expected = source + kChanged + source + "/neu/100: neu hinzugekommen";
  for (int i = 1; i < 10; ++i)
    expected += "\n" + source + "/neu/" + std::to_string(100 + i) + ": neu hinzugekommen";
  EXPECT_EQ(r.error(), expected);
}

TEST_F(EnsureUnchanged, AheadAnswersAsTheScanAgain) {
  using Edit = std::function<void(std::vector<ManifestEntry>&)>;
  const std::pair<const char*, Edit> cases[] = {
      {"nothing", [](auto&) {}},
      {"content", [this](auto& m) { at(m, "sub/b.txt").hash = std::string(64, '0'); }},
      {"added and removed",
       [](auto& m) { m.erase(m.begin() + 1), m.push_back(m.back()), m.back().p = "sub/z"; }},
  };
  for (const auto& [name, change] : cases)
    for (const bool cancelled_ahead : {false, true}) {
      SCOPED_TRACE(std::string(name) + (cancelled_ahead ? ", failed ahead" : ""));
      auto before = now;
      change(before);
      // Computed before the cancel flag is set, so it is the answer of an undisturbed scan.
      const auto expected = ensure_unchanged(source, before);
      // Set before the scan ahead starts, so that it fails and take() has to fall back on scanning
      // again.
      if (cancelled_ahead) BACKUP_CANCELLED = true;
      UnchangedAhead ahead(source, before);
      // The flag stays set until the scan ahead has ended; the scan again ignores it.
      std::optional<IgnoreCancelFlags> ignore;
      // Lets the second scan run although the flag is still set. Clearing the flag here instead
      // could let the scan ahead finish normally, and the fallback would go untested.
      if (cancelled_ahead) ignore.emplace();
      const auto r = ahead.take();
      BACKUP_CANCELLED = false;
      EXPECT_EQ(r, expected);
    }
  // A scan error after the scan ahead is the scan again's own.
  ASSERT_EQ(testing::run_command({"rm", "-rf", source}), 0);
  UnchangedAhead ahead(source, now);
  // With the source gone both ways must report the same error text.
  EXPECT_EQ(ahead.take(), ensure_unchanged(source, now));
}

TEST_F(EnsureUnchanged, ScanErrorsPassThrough) {
  ASSERT_EQ(testing::run_command({"rm", "-rf", source}), 0);
  auto r = ensure_unchanged(source, now);
  ASSERT_FALSE(r);
  // A source that can't be scanned must keep its own error. Calling it changed would tell the user
  // to close other programs when the folder is in fact missing.
  EXPECT_TRUE(r.error().starts_with(source + ": ")) << r.error();
  EXPECT_EQ(r.error().find("Quelle während der Sicherung verändert"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace tessary::backup
