/*
 * Tests two checks that run before a backup reads file contents: one over the list of selected
 * sources, one that walks the trees below them. Each test builds a small tree in a temporary
 * folder, runs a check on it and compares the German error text, since every problem becomes one
 * line below a header and the order of the lines counts. Tests about permissions run the check
 * through as_nobody and get the text back, which split_lines cuts up for counting. The cancel
 * flags are globals shared by all tests, so a test that sets one must clear it again.
 */
#include "backup/source_validation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>

#include "services/cancel.h"
#include "services/work_progress.h"
#include "support/as_nobody.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace tessary::backup {
namespace {

using testing::make_socket;
using testing::TempDir;
using testing::write_file;

// Ends in a newline, so the first problem starts at index 1 once the text is split.
constexpr const char* kHeader = "Quellprüfung fehlgeschlagen. Es wurden noch keine Dateiinhalte gelesen.\n";
constexpr const char* kOverlap = "Backup-Ziel und Quelldaten dürfen nicht ineinander liegen";

// Keeps empty pieces: "a\nb" gives two entries, "a\n" gives "a" and "", and an empty text gives
// one empty entry. The exact line counts in the tests therefore also prove that a message has no
// trailing newline.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find('\n', pos);
    out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) return out;
    pos = end + 1;
  }
}

class SourceSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(docs.c_str(), 0755), 0);
    write_file(home + "/notes.txt", "n");
    ASSERT_EQ(::mkfifo((home + "/pipe").c_str(), 0644), 0);
    make_socket(home + "/sock");
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  }

  // The order of these fields matters, because each path is built from the ones declared above it.
  TempDir dirs;
  std::string home = dirs / "home";
  std::string docs = home + "/Documents";
  std::string target = dirs / "target";
};

// The two good selections at the front add no line. The others are reported in selection order and
// quoted as they were written, "~" included. The absolute path of Documents counts as a duplicate
// because "~/Documents" expands to the same folder, and the later of the two gets the line.
TEST_F(SourceSelection, CollectsEveryProblemWithItsSelection) {
  const std::vector<std::string> selections = {
      "~/Documents", "~/notes.txt", "Documents", "/a/../b", "/", docs, "~/gone", "~/pipe", "~/sock",
  };
  auto r = validate_selected_sources(selections, target, home);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            std::string(kHeader) +
                "Documents: Ungültiger absoluter Quellpfad\n"
                "/a/../b: Ungültiger absoluter Quellpfad\n"
                "/: Ungültiger absoluter Quellpfad\n" +
                docs + ": Quelle mehrfach ausgewählt\n" +
                "~/gone: Pfad existiert nicht mehr – Auswahl korrigieren oder Quelle wieder verfügbar "
                "machen\n"
                "~/pipe: Ausgewählter Pfad ist eine Spezialdatei, keine sicherbare Datei oder Ordner\n"
                "~/sock: Ausgewählter Pfad ist eine Spezialdatei, keine sicherbare Datei oder Ordner");
}

TEST_F(SourceSelection, GoodSelectionsPass) {
  // A link whose destination does not exist is still a valid source, so existence is judged on the
  // link itself.
  ASSERT_EQ(::symlink("/no/such/place", (home + "/dangling").c_str()), 0);
  auto r = validate_selected_sources({"~", "~/notes.txt", "~/dangling"}, target, home);
  EXPECT_TRUE(r.has_value()) << r.error();
  // Paths are compared by their components: a trailing slash is the same folder.
  EXPECT_EQ(testing::outcome(validate_selected_sources({"~/Documents", docs + "/"}, target, home)),
            std::string(kHeader) + docs + "/: Quelle mehrfach ausgewählt");
}

// "Documents" is not absolute and would normally produce the header and a problem line. Getting
// only the cancel text shows that cancelling replaces the list of problems.
TEST_F(SourceSelection, CancelFlagEndsTheCheck) {
  BACKUP_CANCELLED = true;
  auto r = validate_selected_sources({"Documents"}, target, home);
  // Cleared before the expectation, so that later tests in the same process do not start out
  // cancelled.
  BACKUP_CANCELLED = false;
  EXPECT_EQ(r.error(), "Backup abgebrochen");
}

TEST_F(SourceSelection, UnreadableTopLevelAsNobody) {
  // Opens the temporary root to other users. Without search permission there, nobody might fail on
  // the way down and the modes set below would not be what is tested.
  ASSERT_EQ(::chmod(dirs.path().c_str(), 0755), 0);
  write_file(home + "/secret.txt", "s");
  ASSERT_EQ(::chmod((home + "/secret.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((home + "/private").c_str(), 0700), 0);
  auto text = testing::as_nobody([&] {
    return testing::outcome(validate_selected_sources({"~/secret.txt", "~/private"}, target, home));
  });
  ASSERT_TRUE(text);
  auto lines = split_lines(*text);
  ASSERT_EQ(lines.size(), 3u) << *text;
  // The selection comes first as written, then the expanded path with the system's reason.
  EXPECT_TRUE(
      lines[1].starts_with("~/secret.txt: " + home + "/secret.txt: Datei nicht lesbar: Permission denied"))
      << lines[1];
  EXPECT_TRUE(
      lines[2].starts_with("~/private: " + home + "/private: Verzeichnis nicht lesbar: Permission denied"))
      << lines[2];
}

// The rule is not symmetric. A target at or below a source is refused, but a source below the
// target is refused only at or inside the target's "tessary" folder; other folders on the same
// volume may be backed up.
TEST_F(SourceSelection, SourceAndTargetMustNotNest) {
  struct Case {
    const char* name;
    std::string source;
    std::string target;
    bool ok;
  };
  ASSERT_EQ(::mkdir((target + "/tessary").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((target + "/tessary/data").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((target + "/other").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(target.c_str(), (home + "/to-target").c_str()), 0);
  // For the missing target, Documents/new/deeper does not exist, so Documents, its nearest
  // existing ancestor, is judged and lies inside home. In the last case "home" is a prefix of
  // "home-2" as text but not as a path component, so the two do not nest.
  const Case cases[] = {
      {"target inside the source", home, docs + "/backup", false},
      {"target equals the source", docs, docs, false},
      {"missing target: its existing ancestor decides", home, docs + "/new/deeper", false},
      {"source in the program folder", target + "/tessary/data", target, false},
      {"source is the program folder", target + "/tessary", target, false},
      {"source elsewhere on the target volume", target + "/other", target, true},
      {"unrelated folders", docs, target, true},
      {"a link to the target is the link itself", home + "/to-target", target, true},
      {"similar names do not nest", home, home + "-2", true},
  };
  for (const auto& c : cases) {
    auto r = validate_source_target(c.source, c.target);
    EXPECT_EQ(testing::outcome(r), c.ok ? "ok" : kOverlap) << c.name;
  }
  // A source that does not exist yields its own system error instead of the overlap text.
  EXPECT_EQ(validate_source_target(home + "/gone", target).error(),
            home + "/gone: No such file or directory (os error 2)");
  // The selection check applies the same nesting rule and puts the selection in front of the
  // message.
  EXPECT_EQ(validate_selected_sources({"~"}, docs + "/backup", home).error(),
            std::string(kHeader) + "~: " + kOverlap);
}

// Collects the log lines of the calling thread's work progress.
class LogLines {
 public:
  // The sink captures this, so the object must stay where it was built. Lines that arrive with log
  // set to false are dropped.
  LogLines()
      : session_(work_progress::Session::with_sink([this](const std::string& line, bool log) {
          std::lock_guard lock(mutex_);
          if (log) lines_.push_back(line);
        })) {}
  // Takes the same lock as the sink, so a search never sees lines_ while an entry is being added.
  bool has(const std::string& part) {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const auto& l) { return l.find(part) != std::string::npos; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  // Declared last so that the mutex and the list exist before the sink can be called, and outlive
  // the session on destruction.
  work_progress::Session session_;
};

// Reuses the tree from SourceSelection under a suite name of its own.
class AccessWalk : public SourceSelection {};

TEST_F(AccessWalk, EmptyFolderCountsOnePath) {
  ASSERT_EQ(::mkdir((dirs / "empty").c_str(), 0755), 0);
  // Must exist before the check starts, or the summary line would not be collected.
  LogLines log;
  auto r = validate_source_access({dirs / "empty"}, home);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The folder has no entries, so the one path counted is the root itself.
  EXPECT_TRUE(log.has("1 Pfade auf Zugriff geprüft"));
}

TEST_F(AccessWalk, SpecialFilesInsideAndAtTheRoot) {
  // A socket below the root is skipped, a FIFO is not; a socket chosen as the root is refused.
  make_socket(docs + "/runtime.sock");
  ASSERT_EQ(::mkfifo((docs + "/fifo").c_str(), 0644), 0);
  auto r = validate_source_access({"~/Documents", "~/sock"}, home);
  ASSERT_FALSE(r.has_value());
  // The two problems are the FIFO and the chosen socket; runtime.sock adds none. Unlike the
  // selection check, the walk names the expanded path, so "~/sock" appears below home.
  EXPECT_EQ(r.error(),
            "Zugriffsprüfung fehlgeschlagen: 2 Problem(e). Noch keine vollständigen Dateiinhalte eingelesen "
            "und kein "
            "Backup erstellt.\n" +
                docs + "/fifo: Nicht unterstützte Spezialdatei (FIFO, Gerät oder ausgewählter Socket)\n" +
                home + "/sock: Nicht unterstützte Spezialdatei (FIFO, Gerät oder ausgewählter Socket)");
}

// The FIFO in Documents would be a problem if the link were followed, so success shows that the
// walk stops at the link.
TEST_F(AccessWalk, ARootLinkIsNotWalked) {
  ASSERT_EQ(::mkfifo((docs + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(docs.c_str(), (home + "/docs-link").c_str()), 0);
  auto r = validate_source_access({"~/docs-link"}, home);
  EXPECT_TRUE(r.has_value()) << r.error();
}

TEST_F(AccessWalk, CancelFlagEndsTheWalk) {
  // The walk has a cancel flag separate from the one for the selection check, though both end with
  // the same text. Documents has nothing to object to here, so the error can come only from the
  // flag.
  VERIFY_CANCELLED = true;
  auto r = validate_source_access({"~/Documents"}, home);
  VERIFY_CANCELLED = false;
  EXPECT_EQ(r.error(), "Backup abgebrochen");
}

TEST_F(AccessWalk, ListsAHundredOfManyProblemsAsNobody) {
  ASSERT_EQ(::chmod(dirs.path().c_str(), 0755), 0);
  const std::string locked = docs + "/locked";
  // The folder itself stays open to everyone, so it can be listed and each of its 250 files fails
  // separately.
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  for (int i = 0; i < 250; ++i) {
    const std::string f = locked + "/f" + std::to_string(i);
    write_file(f, "x");
    ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  }
  write_file(docs + "/readable", "x");

  auto text =
      testing::as_nobody([&] { return testing::outcome(validate_source_access({"~/Documents"}, home)); });
  ASSERT_TRUE(text);
  auto lines = split_lines(*text);
  // One header, 100 listed problems and one overflow line. The header still gives the full count
  // of 250, and the last line the remaining 250 - 100 = 150.
  ASSERT_EQ(lines.size(), 102u) << lines.front();
  EXPECT_EQ(lines[0],
            "Zugriffsprüfung fehlgeschlagen: 250 Problem(e). Noch keine vollständigen Dateiinhalte "
            "eingelesen und kein "
            "Backup erstellt.");
  EXPECT_EQ(lines.back(), "150 weitere Probleme; Anzeige auf 100 Einträge begrenzt.");
  for (size_t i = 1; i + 1 < lines.size(); ++i)
    EXPECT_NE(lines[i].find(": Permission denied (os error 13)."), std::string::npos) << lines[i];
  for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(locked + "/f")) << lines[i];
}

// With mode 0700 the folder cannot be opened, so the file inside is never reached and adds no
// second problem.
TEST_F(AccessWalk, AClosedFolderIsOneProblemAsNobody) {
  ASSERT_EQ(::chmod(dirs.path().c_str(), 0755), 0);
  const std::string closed = docs + "/closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  write_file(closed + "/inside", "x");
  auto text = testing::as_nobody([&] { return testing::outcome(validate_source_access({docs}, home)); });
  ASSERT_TRUE(text);
  auto lines = split_lines(*text);
  ASSERT_EQ(lines.size(), 2u) << *text;
  EXPECT_TRUE(lines[0].starts_with("Zugriffsprüfung fehlgeschlagen: 1 Problem(e)."));
  EXPECT_TRUE(lines[1].starts_with(closed + ": Verzeichnis öffnen: Permission denied (os error 13)."))
      << lines[1];
}

// The problem lines follow the walk: folders in the order the file system lists them, each folder's
// entries right after it, over a tree of thousands of entries.
TEST_F(AccessWalk, ProblemLinesComeInWalkOrderAsNobody) {
  ASSERT_EQ(::chmod(dirs.path().c_str(), 0755), 0);
  for (int d = 0; d < 6; ++d) {
    const std::string folder = docs + "/d" + std::to_string(d);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((folder + "/inner").c_str(), 0755), 0);
    for (int i = 0; i < 1000; ++i) {
      // Multiples of 3 go into "inner" and the rest directly into the folder, so both levels hold
      // unreadable files: 40 lands in the folder, 120 in "inner".
      const std::string f = folder + (i % 3 ? "/f" : "/inner/f") + std::to_string(i);
      write_file(f, "x");
      if (i % 40 == 0) {
        ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
      }
    }
  }
  // The unreadable files in walk order, as the listing gives each folder.
  std::vector<std::string> unreadable;
  // Descends into a folder as soon as it is listed, giving the depth-first order expected of the
  // check. It is a std::function because the lambda has to call itself by name.
  std::function<void(const std::string&)> walk = [&](const std::string& folder) {
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      // This walk runs with the test's own rights and can read everything, so it recognises the
      // files nobody cannot open by their missing read bit for others.
      if (e.is_directory())
        walk(e.path());
      else if ((e.status().permissions() & std::filesystem::perms::others_read) ==
               std::filesystem::perms::none)
        unreadable.push_back(e.path());
    }
  };
  walk(docs);
  // Every 40th of 1000 files is 25 per folder, and 6 folders make 150. The count also guards the
  // indexing below, which needs at least 100 entries.
  ASSERT_EQ(unreadable.size(), 150u);

  auto text = testing::as_nobody([&] { return testing::outcome(validate_source_access({docs}, home)); });
  ASSERT_TRUE(text);
  auto lines = split_lines(*text);
  ASSERT_EQ(lines.size(), 102u) << lines.front();
  EXPECT_TRUE(lines[0].starts_with("Zugriffsprüfung fehlgeschlagen: 150 Problem(e)."));
  for (size_t i = 0; i < 100; ++i)
    EXPECT_TRUE(lines[i + 1].starts_with(unreadable[i] + ": Datei öffnen: Permission denied"))
        << lines[i + 1];
}

// The boundary of the limit: 100 problems fit exactly, giving 101 lines with the header, and the
// last one is still a problem.
TEST_F(AccessWalk, ExactlyAHundredProblemsNeedNoOverflowLine) {
  ASSERT_EQ(::chmod(dirs.path().c_str(), 0755), 0);
  for (int i = 0; i < 100; ++i) {
    const std::string f = docs + "/f" + std::to_string(i);
    write_file(f, "x");
    ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  }
  auto text = testing::as_nobody([&] { return testing::outcome(validate_source_access({docs}, home)); });
  ASSERT_TRUE(text);
  auto lines = split_lines(*text);
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_TRUE(lines[0].starts_with("Zugriffsprüfung fehlgeschlagen: 100 Problem(e)."));
  EXPECT_TRUE(lines.back().starts_with(docs + "/f")) << lines.back();
  EXPECT_NE(lines.back().find(": Datei öffnen: Permission denied"), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace tessary::backup
