/*
 * Captures backup sources on real btrfs and ext4 volumes and checks the views that come out, the
 * lines logged and what is left behind. The plain tests at the start need no volumes; they check
 * text parsing, path lookup and the unmount time limit. The volume tests mount what they need,
 * capture a list of source paths and read the files back through the paths that get() returns.
 * Scopes carry meaning: a view lives as long as the captured object, so the checks for leftovers
 * usually come after the block that holds it. Tool scripts, the fake clock and the cancel flag
 * force the failures that real tools rarely produce.
 */
#include "backup/frozen_sources.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/mounts.h"
#include "platform/temp_dir.h"
#include "platform/tool_path.h"
#include "services/cancel.h"
#include "services/work_progress.h"
#include "support/as_nobody.h"
#include "support/fake_clock.h"
#include "support/fake_tool.h"
#include "support/mount_namespace.h"
#include "support/temp_dir.h"

namespace tessary::frozen_sources {
namespace {

using testing::as_nobody;
using testing::FakeTool;
using testing::MountNamespaceTest;
using testing::TempDir;
using testing::VolumeFs;
using testing::write_file;

// Begins with a space because it is appended to a sentence that already ends in a full stop, as in
// ".../mnt/inner." followed by this text.
constexpr const char* kBoundary =
    " Quellen so auswählen, dass keine Volume-Grenze innerhalb eines Quellordners liegt.";

// Lines of the calling thread's work-progress session.
struct Lines {
  // Guards logged, which the sink fills and has() reads.
  std::mutex mutex;
  std::vector<std::string> logged;
  // Declared last, so the mutex and the list exist before the sink can run and are destroyed after
  // the session. The sink holds a pointer to this object, so the object must stay at its address.
  // Text that arrives with log false is dropped, which means has() can't find it.
  work_progress::Session session = work_progress::Session::with_sink([this](const std::string& t, bool log) {
    std::lock_guard lock(mutex);
    if (log) logged.push_back(t);
  });
  bool has(const std::string& part) {
    std::lock_guard lock(mutex);
    for (const auto& l : logged)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// Returns names in the order the directory yields them, unsorted. A folder that can't be opened
// gives the same empty list as an empty folder.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// The added slash keeps a sibling from matching: for /tmp/a, a mount on /tmp/a/s counts, one on
// /tmp/ab does not. A mount on the folder itself doesn't count either.
bool mounted_below(const std::string& dir) {
  const auto table = platform::mount_table().value();
  for (const auto& m : table)
    if (m.mount_point.starts_with(dir + "/")) return true;
  return false;
}

// Looks at a link itself, not at its target. On failure it records a test failure and returns a
// zeroed struct, so the caller carries on and may report follow-up mismatches.
struct stat lstat_or_fail(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(SnapshotName, ReadsTheConfirmationLine) {
  // want holds either the snapshot name or the error text, because the loop compares whichever one
  // the result carries. A line that starts with the exact confirmation text but has a bad date is
  // a timestamp error; with a leading space it isn't recognised as a confirmation at all. In the
  // last case "ok\n" fills bytes 0 to 2, so the invalid byte is reported at 3.
  struct Case {
    std::string output;
    std::string want;
  } cases[] = {
      {"Created local snapshot with date: 2025-03-01-140509\n",
       "com.apple.TimeMachine.2025-03-01-140509.local"},
      {"NOTE: a thing\r\nCreated local snapshot with date: 2025-03-01-140509\r\n",
       "com.apple.TimeMachine.2025-03-01-140509.local"},
      {"Created local snapshot with date: 2025-3-01-140509\n", "Ungültiger Snapshot-Zeitstempel"},
      {"Created local snapshot with date: 2025-03-01-140509 extra\n", "Ungültiger Snapshot-Zeitstempel"},
      {"Created local snapshot with date: 2025-03-01-14050x\n", "Ungültiger Snapshot-Zeitstempel"},
      {" Created local snapshot with date: 2025-03-01-140509\n",
       "Time Machine hat keinen neuen Snapshot bestätigt"},
      {"", "Time Machine hat keinen neuen Snapshot bestätigt"},
      {"ok\n\xff\n", "Ungültiges UTF-8 ab Byte 3"},
  };
  for (const auto& c : cases) {
    auto r = snapshot_name(c.output);
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.output;
  }
}

TEST(Existing, DropsMissingPathsAndFailsOnOthers) {
  TempDir dir;
  write_file(dir / "open/a", "a");
  write_file(dir / "closed/b", "b");
  // Others may enter the temporary folder but not "closed". The lookup made as another user
  // therefore fails on closed/b with a permission error instead of failing earlier on the folder
  // above.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir / "closed").c_str(), 0700), 0);

  // The missing path is dropped without an error, and the remaining two keep the order in which
  // they were given.
  auto r = existing({dir / "open/a", dir / "open/missing", dir / "open"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<std::string>{dir / "open/a", dir / "open"}));

  // The missing path stands first and is still skipped; the refused one behind it turns the whole
  // call into an error. A path that can't be checked must not pass for one that is gone, or its
  // data would silently drop out of the backup.
  auto denied = as_nobody([&] {
    auto r = existing({dir / "open/missing", dir / "closed/b"});
    return r ? std::string("ok") : r.error();
  });
  EXPECT_EQ(denied, dir / "closed/b" + ": Permission denied (os error 13)");
}

TEST(FrozenSourcesGet, UnknownSourceIsRefused) {
  // Capturing an empty list succeeds and takes no snapshot, so the result carries the read-only
  // label and knows no source.
  auto frozen = FrozenSources::capture({});
  ASSERT_TRUE(frozen) << frozen.error();
  EXPECT_EQ(frozen->snapshot(), kReadOnlySource);
  EXPECT_EQ(frozen->get("/nowhere").error(),
            "Quelle gehört nicht zum eingefrorenen Sicherungsstand: /nowhere");
}

// An umount that never ends is killed at the 30-second limit; the folder, not empty, stays with a line.
TEST(MountedDrop, HangingUnmountIsKilledAndTheFolderKept) {
  TempDir dir;
  // Until the script has written its pid, this file is missing or empty, and peeking at it gives
  // EOF in both cases. That is what the wait below relies on.
  const std::string pid_file = dir / "umount.pid";
  // exec replaces the shell without changing the process id, so the number written beforehand is
  // that of the sleeping process which has to be killed.
  FakeTool umount(dir.path(), platform::Tool::Umount, "echo $$ > " + pid_file + "\nexec sleep 600");
  const std::string folder = dir / "view";
  // A file in the folder makes its removal fail with error 39, the reason expected in the log
  // line.
  write_file(folder + "/left", "x");

  testing::FakeClock clock;
  const auto start = clock.now();
  std::atomic<bool> done{false};
  bool logged = false;
  std::jthread drop([&] {
    // Created inside the thread because a session belongs to the thread that makes it; the unmount
    // has to run on that same thread for its line to arrive here.
    Lines lines;
    { Mounted m(folder); }
    logged = lines.has("Snapshot-Einhängepunkt bleibt erhalten: " + folder +
                       " (Directory not empty (os error 39))");
    done = true;
  });
  // The clock moves only once the stand-in runs, so the limit is reached with the child alive.
  while (std::ifstream(pid_file).peek() == EOF) std::this_thread::yield();
  // Steps of 50 ms need at least 600 rounds to reach 30 seconds. Yielding between them lets the
  // dropping thread see the time move and act on it.
  while (!done) {
    clock.advance(std::chrono::milliseconds(50));
    std::this_thread::yield();
  }
  // After the join the plain bool logged can be read, since its writer has ended.
  drop.join();
  EXPECT_TRUE(logged);
  EXPECT_GE(clock.now() - start, std::chrono::seconds(30));
  pid_t pid = std::stoi(testing::read_file(pid_file));
  // Signal 0 only asks whether the process exists. A killed child that nobody waited for would
  // still be found, so ESRCH shows that it was reaped as well.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(std::filesystem::exists(folder));
}

class FrozenVolumes : public MountNamespaceTest {
 protected:
  void SetUp() override {
    MountNamespaceTest::SetUp();
    // A skip or fatal failure in the base set-up returns only from that function, so this one has
    // to stop by itself.
    if (IsSkipped() || HasFatalFailure()) return;
    // Open to everybody, because one test captures as an unprivileged user who has to create view
    // folders here.
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0777), 0);
  }

  // The views of this test's captures live here.
  [[nodiscard]] const std::string& tmp() const { return tmp_.path(); }

  // Checks folders and mounts separately, since a view can leave either one behind. Call it once
  // the captured object is gone, or where the capture made no view.
  void expect_no_views() {
    EXPECT_EQ(entries(tmp()), std::vector<std::string>{});
    EXPECT_FALSE(mounted_below(tmp()));
  }

 protected:
  TempDir tools_;  // made before the temporary folder is moved, so it lies elsewhere

 private:
  TempDir tmp_;
  // Declared after tmp_ because it takes that folder's path; members are destroyed in reverse, so
  // it also ends before the folder does.
  platform::ScopedTempDir scoped_{tmp_.path()};
};

TEST_F(FrozenVolumes, BtrfsViewIsPointInTimeWithTheSameInodes) {
  const std::string vol = mount_volume("data", VolumeFs::Btrfs);
  ASSERT_FALSE(vol.empty());
  write_file(vol + "/docs/a.txt", "before");
  ASSERT_EQ(symlink("docs/a.txt", (vol + "/link").c_str()), 0);
  // Taken before the capture and before the file is rewritten, so it describes the state that the
  // view has to show.
  const struct stat live = lstat_or_fail(vol + "/docs/a.txt");
  {
    // Declared before the captured object and therefore destroyed after it, so lines logged while
    // the views are dropped still find a session.
    Lines lines;
    auto frozen = FrozenSources::capture({vol + "/docs", vol + "/link", vol});
    ASSERT_TRUE(frozen) << frozen.error();
    // Both writes come after the capture. The view must go on showing "before" and must not show
    // new.txt.
    write_file(vol + "/docs/a.txt", "after, and longer");
    write_file(vol + "/docs/new.txt", "new");

    // The source was given without the trailing slash; the lookup finds it all the same.
    const std::string docs = frozen->get(vol + "/docs/").value();
    EXPECT_TRUE(docs.starts_with(tmp() + "/tessary-snapshot-")) << docs;
    // The volume's root is seen under the volume's own name.
    EXPECT_EQ(std::filesystem::path(frozen->get(vol).value()).filename(), "data");
    EXPECT_EQ(testing::read_file(docs + "/a.txt"), "before");
    EXPECT_FALSE(std::filesystem::exists(docs + "/new.txt"));
    for (const std::string& source : {vol + "/docs", vol + "/link", vol})
      EXPECT_TRUE(frozen->own_snapshot(source));
    const struct stat seen = lstat_or_fail(docs + "/a.txt");
    // A stored manifest counts as unchanged only if inode and status-change time match, while the
    // device may differ. A view with new inodes would make every file look changed on the next
    // run.
    EXPECT_EQ(seen.st_ino, live.st_ino);
    EXPECT_EQ(seen.st_ctim.tv_sec, live.st_ctim.tv_sec);
    EXPECT_EQ(seen.st_ctim.tv_nsec, live.st_ctim.tv_nsec);
    // Permission bits alone would let root write. EROFS shows that the mount itself refuses.
    EXPECT_NE(access((docs + "/a.txt").c_str(), W_OK), 0);
    EXPECT_EQ(errno, EROFS);

    // The link stays a link, inside the same view.
    const std::string link = frozen->get(vol + "/link").value();
    EXPECT_TRUE(S_ISLNK(lstat_or_fail(link).st_mode));
    EXPECT_EQ(std::filesystem::read_symlink(link), "docs/a.txt");

    EXPECT_TRUE(frozen->snapshot().starts_with("com.apple.TimeMachine.")) << frozen->snapshot();
    EXPECT_TRUE(lines.has("Dateien werden aus " + frozen->snapshot() + " gesichert"));
    // The sources are listed in sorted order, the volume first, although the capture was given
    // docs, link and volume.
    EXPECT_EQ(
        json::pretty(frozen->report()),
        "{\n  \"file_consistency\": \"read-only APFS snapshot\",\n  \"snapshot\": \"" + frozen->snapshot() +
            "\",\n  \"snapshot_lifecycle\": \"Time Machine manages the purgeable local snapshot; Tessary "
            "unmounts its private views when finished.\",\n  \"sources\": [\n    \"" +
            vol + "\",\n    \"" + vol + "/docs\",\n    \"" + vol + "/link\"\n  ]\n}");
    // Three sources on one volume share a single view folder.
    EXPECT_EQ(entries(tmp()).size(), 1u);
    EXPECT_FALSE(lines.has("live"));
    EXPECT_EQ(entries(vol + "/.tessary-snapshots").size(), 1u);
  }
  expect_no_views();
  // The snapshot went with its views.
  EXPECT_EQ(entries(vol + "/.tessary-snapshots"), std::vector<std::string>{});
}

// One snapshot name for all volumes; only the volumes that hold a source are snapshotted, and only the
// live one is named as read live.
TEST_F(FrozenVolumes, Ext4AndBtrfsShareOneSnapshot) {
  const std::string b = mount_volume("b", VolumeFs::Btrfs);
  const std::string e = mount_volume("e", VolumeFs::Ext4);
  const std::string other = mount_volume("other", VolumeFs::Btrfs);
  ASSERT_FALSE(b.empty() || e.empty() || other.empty());
  write_file(e + "/arbeit/x", "x");
  write_file(b + "/y", "y");
  const struct stat live = lstat_or_fail(e + "/arbeit/x");
  {
    Lines lines;
    // Sources lie on two of the three volumes. The third must be left untouched, so not even its
    // snapshot folder may appear.
    auto frozen = FrozenSources::capture({e + "/arbeit", b + "/y"});
    EXPECT_TRUE(lines.has("Kein Snapshot von " + e + ": "));
    EXPECT_FALSE(lines.has("Kein Snapshot von " + b + ": "));
    EXPECT_FALSE(std::filesystem::exists(other + "/.tessary-snapshots"));
    ASSERT_TRUE(frozen) << frozen.error();
    // A folder source leads to a folder in which x is then found; the file source y further down
    // leads straight to the file.
    const std::string x = frozen->get(e + "/arbeit").value() + "/x";
    const struct stat seen = lstat_or_fail(x);
    EXPECT_EQ(seen.st_ino, live.st_ino);
    EXPECT_EQ(seen.st_ctim.tv_nsec, live.st_ctim.tv_nsec);
    EXPECT_EQ(testing::read_file(frozen->get(b + "/y").value()), "y");
    EXPECT_FALSE(frozen->own_snapshot(e + "/arbeit"));
    EXPECT_TRUE(frozen->own_snapshot(b + "/y"));
    // One view folder for each volume that holds a source, the one read live included.
    EXPECT_EQ(entries(tmp()).size(), 2u);
  }
  expect_no_views();
}

TEST_F(FrozenVolumes, ReadOnlyVolumeIsReadDirectly) {
  const std::string vol = mount_volume("ro", VolumeFs::Ext4);
  ASSERT_FALSE(vol.empty());
  write_file(vol + "/d/f", "f");
  // Remounted after the file was written, because nothing can be added afterwards.
  ASSERT_EQ(testing::run_command({"mount", "-o", "remount,ro", vol}), 0);
  // Fails if it is run and records its calls, so the empty call list below shows that no snapshot
  // was requested.
  FakeTool tmutil(tools_.path(), platform::Tool::Tmutil, "exit 1");
  auto frozen = FrozenSources::capture({vol + "/d"});
  ASSERT_TRUE(frozen) << frozen.error();
  EXPECT_EQ(frozen->snapshot(), kReadOnlySource);
  // The source's own path comes back, not a view. That is why the check for leftovers can run
  // while the captured object is still alive.
  EXPECT_EQ(frozen->get(vol + "/d").value(), vol + "/d");
  EXPECT_FALSE(frozen->own_snapshot(vol + "/d"));
  EXPECT_TRUE(tmutil.calls().empty());
  expect_no_views();
}

TEST_F(FrozenVolumes, RefusedSources) {
  const std::string vol = mount_volume("outer", VolumeFs::Btrfs);
  const std::string ext = mount_volume("plain", VolumeFs::Ext4);
  const std::string inner = mount_volume("inner", VolumeFs::Ext4);
  ASSERT_FALSE(vol.empty() || ext.empty() || inner.empty());
  // A second volume mounted inside a folder of the first.
  ASSERT_EQ(mkdir((ext + "/mnt").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((ext + "/mnt/inner").c_str(), 0755), 0);
  // The bind mount puts a second file system below ext/mnt. Taking ext/mnt as a source would cross
  // into it, while ext/mnt/inner as a source is a volume of its own.
  ASSERT_EQ(mount(inner.c_str(), (ext + "/mnt/inner").c_str(), nullptr, MS_BIND, nullptr), 0);
  // A nested subvolume, which a snapshot would show empty.
  ASSERT_EQ(mkdir((vol + "/home").c_str(), 0755), 0);
  ASSERT_EQ(testing::run_command({"btrfs", "-q", "subvolume", "create", vol + "/home/sub"}), 0);
  // Made directly in /Volumes with no volume mounted on it, so the file system found is the tmpfs
  // underneath.
  ASSERT_EQ(mkdir("/Volumes/loose", 0755), 0);

  struct Case {
    std::string source;
    std::string want;
  } cases[] = {
      {ext + "/mnt", ext + "/mnt enthält das separat eingehängte Volume " + ext + "/mnt/inner." + kBoundary},
      {vol + "/home", vol + "/home enthält das separat eingehängte Volume " + vol + "/home/sub." + kBoundary},
      {"/Volumes/loose", "/Volumes/loose: Konsistente Sicherung benötigt eine APFS-Quelle; gefunden tmpfs"},
      {"/", "Eine Dateisystemwurzel kann nicht als Quellordner gesichert werden"},
      {vol + "/home/..", "Unsicherer Quellpfad"},
      {vol + "/missing", vol + "/missing: No such file or directory (os error 2)"},
      {vol + "/home/sub", "Snapshot-Zuordnung stimmt nicht: " + vol + "/home/sub"},
  };
  {
    FakeTool tmutil(tools_.path(), platform::Tool::Tmutil, "exit 1");
    for (const auto& c : cases) {
      // A valid source always comes first, so one bad source is seen to fail the whole capture.
      auto frozen = FrozenSources::capture({ext + "/mnt/inner", c.source});
      EXPECT_EQ(frozen ? "captured" : frozen.error(), c.want) << c.source;
    }
    // The refusals come before the snapshot tool is run. The block also ends the fake tool, which
    // would fail the capture that must succeed below.
    EXPECT_TRUE(tmutil.calls().empty());
  }
  // A volume's own mount point is fine.
  {
    auto fine = FrozenSources::capture({ext + "/mnt/inner"});
    EXPECT_TRUE(fine) << fine.error();
  }
  expect_no_views();
}

TEST_F(FrozenVolumes, FailedMountsLeaveNothing) {
  const std::string vol = mount_volume("v", VolumeFs::Ext4);
  ASSERT_FALSE(vol.empty());
  struct Case {
    // The first script fails with a message, which must reach the error text. The second claims
    // success without mounting anything, so only a check of the view itself can notice.
    std::string script;
    std::string want;
  } cases[] = {
      {"echo no such snapshot >&2; exit 3", "APFS-Snapshot von " + vol +
                                                " einhängen (Volume muss in Time Machine enthalten sein) "
                                                "failed (exit status: 3):  no such snapshot"},
      {"exit 0", "Snapshot ist nicht schreibgeschützt; Sicherung abgebrochen"},
  };
  for (const auto& c : cases) {
    FakeTool mount_apfs(tools_.path(), platform::Tool::MountApfs, c.script);
    auto frozen = FrozenSources::capture({vol});
    EXPECT_EQ(frozen ? "captured" : frozen.error(), c.want);
    expect_no_views();
  }
}

// Does nothing but an atomic store, because a signal handler may interrupt the program at any
// point.
void cancel_on_signal(int) {
  BACKUP_CANCELLED.store(true);
}

// Cancelled after the view was mounted: the view is unmounted and its folder removed.
TEST_F(FrozenVolumes, CancelledCaptureUnmountsTheView) {
  const std::string vol = mount_volume("c", VolumeFs::Btrfs);
  ASSERT_FALSE(vol.empty());
  struct sigaction sa {};
  sa.sa_handler = cancel_on_signal;
  // Installed before the script can run, since SIGUSR1 would by default end the test process.
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
  // Looked up before the fake tool takes its place; otherwise the script would be given its own
  // path and call itself.
  const std::string real = platform::tool_path(platform::Tool::MountApfs);
  // The script mounts the view for real, then signals this process and keeps running. The
  // cancellation thus arrives while the capture still waits for the tool, with the view already in
  // place.
  FakeTool mount_apfs(
      tools_.path(), platform::Tool::MountApfs,
      "'" + real + "' \"$@\" || exit 1\nkill -USR1 " + std::to_string(getpid()) + "\nexec sleep 600");
  auto frozen = FrozenSources::capture({vol});
  // The flag is shared by the whole process and would cancel whatever runs next.
  BACKUP_CANCELLED = false;
  signal(SIGUSR1, SIG_DFL);
  EXPECT_EQ(frozen ? "captured" : frozen.error(), "Vorgang abgebrochen");
  expect_no_views();
}

// A user who is not root gets the view from a holder process in namespaces of its own; it ends with the
// view. Such a user has no btrfs snapshot either: both volumes are read live, and the log says so.
TEST_F(FrozenVolumes, WithoutRoot) {
  const std::string ext = mount_volume("user", VolumeFs::Ext4);
  const std::string btr = mount_volume("userb", VolumeFs::Btrfs);
  ASSERT_FALSE(ext.empty() || btr.empty());
  for (const auto& v : {ext, btr}) {
    ASSERT_EQ(mkdir((v + "/home").c_str(), 0777), 0);
    write_file(v + "/home/mine", "mine");
    ASSERT_EQ(chown((v + "/home/mine").c_str(), testing::kNobody, testing::kNobody), 0);
  }

  for (const auto& vol : {ext, btr}) {
    SCOPED_TRACE(vol);
    const struct stat live = lstat_or_fail(vol + "/home/mine");
    // The findings are joined into one string, so a single comparison covers them all and a wrong
    // or missing property shows up as a different word. "own snapshot" must be absent from it.
    auto outcome = as_nobody([&] {
      std::string seen;
      pid_t holder = 0;
      {
        Lines lines;
        auto frozen = FrozenSources::capture({vol + "/home"});
        if (!frozen) return frozen.error();
        const std::string home = frozen->get(vol + "/home").value();
        // The view is reached through /proc/<pid>/root, which shows the files as that process sees
        // them. The number in it identifies the holder whose end is awaited later.
        if (std::sscanf(home.c_str(), "/proc/%d/root", &holder) != 1) return "not a holder's view: " + home;
        struct stat st {};
        if (lstat((home + "/mine").c_str(), &st) != 0) return "unreadable: " + home;
        seen = testing::read_file(home + "/mine") +
               (st.st_ino == live.st_ino ? " same inode" : " other inode") +
               (st.st_ctim.tv_nsec == live.st_ctim.tv_nsec ? " same ctime" : " other ctime") +
               (st.st_uid == testing::kNobody ? " own" : " foreign");
        if (access((home + "/mine").c_str(), W_OK) != 0 && errno == EROFS) seen += " read-only";
        if (frozen->own_snapshot(vol + "/home")) seen += " own snapshot";
        if (lines.has("Kein Snapshot von " + vol +
                      ": Die Quelle wird live über eine schreibgeschützte Ansicht "
                      "gelesen, nicht als Stand eines Zeitpunkts."))
          seen += " said live";
      }
      // The holder goes with the folder.
      int pidfd = static_cast<int>(syscall(SYS_pidfd_open, holder, 0));
      // If the process can't be opened, the wait is skipped. Otherwise the descriptor becomes
      // readable when the holder exits, and without a time limit a holder that stayed would hang
      // the test.
      if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        poll(&p, 1, -1);
        close(pidfd);
      }
      return seen;
    });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "mine same inode same ctime own read-only said live");
    expect_no_views();
  }
  EXPECT_FALSE(std::filesystem::exists(btr + "/.tessary-snapshots"));
}

TEST_F(FrozenVolumes, SweepRemovesViewsOfEndedRuns) {
  const std::string vol = mount_volume("s", VolumeFs::Ext4);
  ASSERT_FALSE(vol.empty());
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  // Collecting the child frees its process id; until then the id would still belong to an existing
  // process.
  waitpid(gone, nullptr, 0);

  // The first number in a folder's name is the process it belongs to. This one and "empty" belong
  // to an ended process and must go. The others stay: one belongs to this process, one to another
  // user, one to a different live process.
  const std::string stale = tmp() + "/tessary-snapshot-" + std::to_string(gone) + "-1-0";
  const std::string empty = tmp() + "/tessary-snapshot-" + std::to_string(gone) + "-2-0";
  const std::string running = tmp() + "/tessary-snapshot-" + std::to_string(getpid()) + "-3-0";
  const std::string foreign = tmp() + "/tessary-snapshot-" + std::to_string(gone) + "-4-0";
  // A live process of another program (a test binary, say) whose view is mounted only in its own mount
  // namespace: here its folder looks empty, and removing it would detach the view there.
  pid_t live = fork();
  if (live == 0) {
    execlp("sleep", "sleep", "600", nullptr);
    // Leaves the child at once if sleep can't be started, so that it doesn't run on through the
    // test as a second copy.
    _exit(127);
  }
  ASSERT_GT(live, 0);
  const std::string elsewhere = tmp() + "/tessary-snapshot-" + std::to_string(live) + "-5-0";
  for (const auto& d : {stale, empty, running, foreign, elsewhere}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((elsewhere + "/s").c_str(), 0700), 0);
  ASSERT_EQ(chown(foreign.c_str(), testing::kNobody, testing::kNobody), 0);
  // A view is mounted on a folder named after its volume; older ones on the private folder itself.
  ASSERT_EQ(mkdir((stale + "/s").c_str(), 0700), 0);
  ASSERT_EQ(mount(vol.c_str(), (stale + "/s").c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mkdir((empty + "/s").c_str(), 0700), 0);
  for (const auto& d : {running, foreign})
    ASSERT_EQ(mount(vol.c_str(), d.c_str(), nullptr, MS_BIND, nullptr), 0) << d;

  // The list comes back empty even though three folders were kept on purpose, so keeping them
  // isn't reported.
  EXPECT_EQ(sweep_stale_views(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(std::filesystem::exists(empty));
  // An ext4 root has a lost+found folder. Seeing it here proves that the volume is still mounted,
  // not merely that the folder exists.
  EXPECT_TRUE(std::filesystem::exists(running + "/lost+found"));
  EXPECT_TRUE(std::filesystem::exists(foreign + "/lost+found"));
  EXPECT_TRUE(std::filesystem::exists(elsewhere + "/s"));
  kill(live, SIGKILL);
  waitpid(live, nullptr, 0);
  // The mounts must go before rmdir can remove the folders, and the inner folder of "elsewhere"
  // before the outer one.
  umount2(running.c_str(), MNT_DETACH);
  umount2(foreign.c_str(), MNT_DETACH);
  rmdir(running.c_str());
  rmdir(foreign.c_str());
  rmdir((elsewhere + "/s").c_str());
  rmdir(elsewhere.c_str());
}

}  // namespace
}  // namespace tessary::frozen_sources
