/*
 * Checks the private staging folders: how they are named, made, kept or removed, and how removal
 * is reported as a work step. A folder is removed when its object is destroyed unless keep() has
 * given up ownership. What a killed process leaves behind is collected by a sweep, which goes by
 * name, type, owner and whether a run still holds the folder. Some tests run as an unprivileged
 * user to provoke permission errors.
 */
#include "services/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <functional>
#include <mutex>
#include <regex>

#include "common/path.h"
#include "platform/temp_dir.h"
#include "services/work_progress.h"
#include "support/as_nobody.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace tessary::restore {
namespace {

using testing::TempDir;
using testing::write_file;

// lstat looks at the entry itself, so a symlink counts as existing even if its target is gone.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Collects the lines of a work-progress session on the calling thread.
struct Lines {
  testing::StillProgressClock still;  // no heartbeat line and "0:00 min", however slow the machine
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> all;
  // The sink uses the mutex and the list, so the session is declared after them and is destroyed
  // first.
  work_progress::Session session = work_progress::Session::with_sink([this](const std::string& t, bool log) {
    std::lock_guard lock(mutex);
    all.emplace_back(t, log);
  });
  std::string joined() {
    std::lock_guard lock(mutex);
    std::string out;
    // Logged lines are marked "L " and the others "- ", so a test can tell them apart.
    for (auto& [t, log] : all) out += (log ? "L " : "- ") + t + "\n";
    return out;
  }
};

TEST(PrivateDir, NamesAreUniqueAndFoldersPrivate) {
  TempDir dir;
  auto a = PrivateDir::create(dir.path(), ".write");
  auto b = PrivateDir::create(dir.path(), ".write");
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_NE(a->path(), b->path());
  // The name is the prefix, the process id, a number and a counter; the counter is captured and
  // must rise by one from the first folder to the second.
  const std::regex name("\\.write-" + std::to_string(::getpid()) + "-[0-9]+-([0-9]+)");
  std::smatch ma, mb;
  const std::string na = *paths::file_name(a->path()), nb = *paths::file_name(b->path());
  ASSERT_TRUE(std::regex_match(na, ma, name)) << na;
  ASSERT_TRUE(std::regex_match(nb, mb, name)) << nb;
  EXPECT_EQ(std::stoull(mb[1]), std::stoull(ma[1]) + 1);
  struct stat st {};
  ASSERT_EQ(::stat(a->path().c_str(), &st), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, so those must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(PrivateDir, CreationErrors) {
  TempDir dir;
  EXPECT_EQ(PrivateDir::create(dir / "missing", "x").error(),
            "Cannot create staging directory: No such file or directory (os error 2)");
  // Others may enter the parent but not create in it, so the error is a refusal and not a missing
  // folder.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto text = testing::as_nobody([&] {
    auto r = PrivateDir::create(dir.path(), ".write");
    return r ? std::string("created") : r.error();
  });
  EXPECT_EQ(text, "Cannot create staging directory: Permission denied (os error 13)");
}

TEST(PrivateDir, TempUsesTheTemporaryFolder) {
  TempDir dir;
  // The override ends with the lambda while the folder lives on, so path() must not depend on the
  // current temporary folder.
  auto t = [&] {
    platform::ScopedTempDir tmp(dir.path());
    return PrivateDir::temp();
  }();
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(paths::parent(t->path()), dir.path());
  EXPECT_TRUE(paths::file_name(t->path())->starts_with("tessary-"));
}

TEST(PrivateDir, DroppedIsRemovedKeptStays) {
  TempDir dir;
  std::string dropped, kept;
  {
    auto d = PrivateDir::create(dir.path(), "x").value();
    dropped = d.path();
    write_file(dropped + "/ro/file", "data");
    ASSERT_EQ(::chmod((dropped + "/ro/file").c_str(), 0444), 0);
    ASSERT_EQ(::chmod((dropped + "/ro").c_str(), 0555), 0);
    auto k = PrivateDir::create(dir.path(), "x").value();
    write_file(k.path() + "/result", "r");
    // keep() consumes the object and returns the path; the destructor that still runs at the end
    // of the block then leaves the folder alone.
    kept = std::move(k).keep();
  }
  EXPECT_FALSE(exists(dropped));
  EXPECT_TRUE(exists(kept + "/result"));
}

TEST(PrivateDir, CleanupIsAVisibleStep) {
  TempDir dir;
  Lines lines;
  std::string path;
  {
    auto d = PrivateDir::create(dir.path(), "x").value();
    path = d.path();
    ASSERT_EQ(::rmdir(path.c_str()), 0);  // already gone: no failure is logged
  }
  const std::string out = lines.joined();
  EXPECT_NE(out.find("L Temporäre Dateien aufräumen · 0:00 min\n"), std::string::npos) << out;
  EXPECT_NE(out.find("L Temporäre Dateien aufräumen · 0:00 min · Ordner: " + path + "\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Aufräumen fehlgeschlagen"), std::string::npos) << out;

  // A failure reported in the session changes the title of the cleanup that follows it.
  work_progress::report_failure("kaputt");
  { auto d = PrivateDir::create(dir.path(), "x").value(); }
  EXPECT_NE(lines.joined().find("L Temporäre Dateien nach Fehler aufräumen · 0:00 min\n"), std::string::npos);
}

TEST(PrivateDir, RemovalFailureIsOnlyLogged) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  // The body hands back a single string, with the path on its first line and the collected
  // progress lines after it.
  auto out = testing::as_nobody([&] {
    Lines lines;
    std::string path;
    {
      auto d = PrivateDir::create(dir.path(), "x").value();
      path = d.path();
      // Deleting a file needs write permission on its folder. With mode 0500 the cleanup fails
      // inside "locked", and the destructor can only log that.
      write_file(path + "/locked/file", "x");
      ::chmod((path + "/locked").c_str(), 0500);
    }
    return path + "\n" + lines.joined();
  });
  ASSERT_TRUE(out.has_value());
  const std::string path = out->substr(0, out->find('\n'));
  EXPECT_NE(out->find("L Temporäre Dateien aufräumen · 0:00 min · Aufräumen fehlgeschlagen: " + path +
                      ": Permission denied (os error 13)\n"),
            std::string::npos)
      << *out;
  EXPECT_TRUE(exists(path + "/locked/file"));
  ::chmod((path + "/locked").c_str(), 0700);
}

// A folder made by a process that was then killed: the name and the lock it held are all that is left.
std::string made_by_killed_process(const std::string& parent, std::string_view prefix) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // SIGKILL strikes while this object is alive, so its destructor does not run and the folder
    // stays.
    auto dir = PrivateDir::create(parent, prefix);
    const std::string path = dir ? dir->path() : std::string();
    (void)!::write(fds[1], path.data(), path.size());
    ::close(fds[1]);
    ::raise(SIGKILL);
  }
  ::close(fds[1]);
  std::string path;
  char buf[512];
  // Reads until end of file, which comes only because the parent has closed its own write end
  // first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) path.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Waiting makes sure that the process is gone, and its lock with it, before the caller sweeps.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return path;
}

TEST(SweepLeftovers, RemovesOnlyTheFoldersOfRunsThatAreGone) {
  TempDir parent;
  const std::string killed = made_by_killed_process(parent.path(), ".write");
  ASSERT_FALSE(killed.empty());
  // Gives the leftover some content, so the sweep has to remove a whole tree.
  write_file(killed + "/inner/file", "staged");
  // Has the same prefix as the killed run's folder but is still held, so the name alone must not
  // decide.
  auto live = PrivateDir::create(parent.path(), ".write");
  ASSERT_TRUE(live) << live.error();
  TempDir outside;
  write_file(outside / "keep", "mine");

  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool removed;
  };
  // ASSERT_EQ returns without a value on failure, so it may be used only in functions that return
  // void.
  auto folder = [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); };
  // A matching name is a prefix followed by "-" and two or three numbers. ".write-1-2" fits, but
  // one number, four numbers, a letter among them or the longer word ".writer" does not. The last
  // three names fit and are spared for being a symlink, a file and a folder of another owner.
  const std::vector<Case> cases = {
      {".tessary-probe-12-345", folder, true},
      {".write-1-2-3", folder, true},
      {".write-1-2", folder, true},
      {".write-1", folder, false},
      {".write-1-2-3-4", folder, false},
      {".write-1-x-3", folder, false},
      {".writer-1-2-3", folder, false},
      {"write-1-2-3", folder, false},
      {".write-7-8-9",
       [&](const std::string& p) { ASSERT_EQ(::symlink(outside.path().c_str(), p.c_str()), 0); }, false},
      {".write-4-5-6", [](const std::string& p) { write_file(p, "a file"); }, false},
      {".write-5-5-5",
       [&](const std::string& p) {
         folder(p);
         ASSERT_EQ(::chown(p.c_str(), testing::kNobody, testing::kNobody), 0);
       },
       false},
  };
  for (const auto& c : cases) c.make(parent / c.name);

  constexpr std::array<std::string_view, 2> prefixes = {".write", ".tessary-probe"};
  auto removed = sweep_leftovers(parent.path(), prefixes);
  // Folder listings come in no fixed order, so both sides are sorted before they are compared.
  std::ranges::sort(removed);
  std::vector<std::string> expected{killed};
  for (const auto& c : cases)
    if (c.removed) expected.push_back(parent / c.name);
  std::ranges::sort(expected);
  EXPECT_EQ(removed, expected);
  for (const auto& c : cases) EXPECT_EQ(exists(parent / c.name), !c.removed) << c.name;
  EXPECT_FALSE(exists(killed));
  EXPECT_TRUE(exists(live->path()));  // held by a run of this process
  EXPECT_TRUE(folder_in_use(live->path()));
  // The symlink was not followed: the file in its target is untouched.
  EXPECT_EQ(testing::read_file(outside / "keep"), "mine");
}

}  // namespace
}  // namespace tessary::restore
