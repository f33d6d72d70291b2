// Whole backup runs on a btrfs source volume and a sparse 32 GiB btrfs target: a full and an incremental
// backup, cancel and resume, a target swapped during the run, too little space, storage that cannot
// sync, and the archives extracted again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/apple_archive.h"
#include "archive/ram_parts.h"
#include "archive/readback.h"
#include "archive/scanner.h"
#include "archive/verify.h"
#include "backup/backup.h"
#include "backup/target_checks.h"
#include "inventory/tool_fixture.h"
#include "platform/acl.h"
#include "platform/file_flags.h"
#include "platform/home_dir.h"
#include "platform/temp_dir.h"
#include "platform/xattr.h"
#include "services/cancel.h"
#include "services/private_dir.h"
#include "store/layout.h"
#include "store/manifests.h"
#include "store/metadata.h"
#include "store/profiles.h"
#include "store/resume_journal.h"
#include "support/backup_volumes.h"
#include "support/fake_clock.h"
#include "support/mount_namespace.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace tessary::backup {
namespace {

constexpr const char* kTarget = "/Volumes/Backup";

// Records every event and lets a test act on one as it is sent (on the run's thread).
class HookSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::function<void(std::string_view, const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload});
      hook = hook_;
    }
    if (hook && payload.is_string()) hook(event, payload.get<std::string>());
  }
  void on(std::function<void(std::string_view, const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<std::string> logs() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.event == "backup-log") out.push_back(e.payload.get<std::string>());
    return out;
  }
  std::vector<std::pair<uint64_t, std::string>> progress() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<uint64_t, std::string>> out;
    for (const auto& e : events_)
      if (e.event == "backup-progress") out.emplace_back(e.payload["progress"], e.payload["message"]);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    hook_ = {};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<testing::RecordedEvent> events_;
  std::function<void(std::string_view, const std::string&)> hook_;
};

bool contains(const std::vector<std::string>& lines, std::string_view part) {
  return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

ino_t run_inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class BackupRun : public testing::BackupVolumeTest {
 protected:
  void SetUp() override {
    BackupVolumeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    source_volume = mount_volume("Daten", testing::VolumeFs::Btrfs, 512ull << 20);
    ASSERT_FALSE(source_volume.empty());
    ASSERT_FALSE(mount_volume("Backup", testing::VolumeFs::Btrfs, 32ull << 30).empty());
    testing::make_sample_tree(source_volume + "/Dokumente", testing::noise(2u << 20, 1));
    testing::make_sample_tree(source_volume + "/Bilder", testing::noise(2u << 20, 2));
    testing::write_file(source_volume + "/Bilder/Urlaub/groß.raw", testing::noise(3u << 20, 9));
    if (HasFatalFailure()) return;
    directories = {source_volume + "/Bilder", source_volume + "/Dokumente"};
    testing::save_folders_profile(kTarget, directories);
  }

  Result<BackupMetadata> run(std::optional<std::string> resume = std::nullopt) {
    return create_backup_impl(kTarget, directories, sink, true, resume, "standard");
  }

  std::string data(const std::string& ts) const { return std::string(kTarget) + "/tessary/data/" + ts; }

  void expect_verified(const std::string& ts) {
    auto r = verify_backup_parallel_impl(testing::make_recording_sink(), kTarget, ts, "standard");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->success) << r->message;
  }

  // Every archive of a backup extracts to a tree equal to its source, entry for entry.
  void expect_extracts_to_sources(const BackupMetadata& m) {
    for (const auto& item : m.items) {
      SCOPED_TRACE(item.path);
      const std::string name = std::filesystem::path(item.path).filename();
      const std::string out = std::string(kTarget) + "/Auspacken-" + name;
      ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
      auto extracted = apple_archive::extract(data(m.timestamp) + "/" + item.archive, out, name);
      ASSERT_TRUE(extracted) << extracted.error();
      auto restored = snapshot_with_phase(out + "/" + name, "Rücklesen");
      auto original = snapshot_with_phase(item.path, "Quelle");
      ASSERT_TRUE(restored && original);
      ASSERT_EQ(restored->size(), original->size());
      for (size_t i = 0; i < original->size(); ++i)
        EXPECT_EQ(readback_differences((*restored)[i], (*original)[i]), std::vector<std::string>{})
            << (*original)[i].p;
      ASSERT_EQ(testing::run_command({"rm", "-rf", out}), 0);
    }
  }

  // Each run reads the wall clock twice (start, end); every read is ten minutes after the last.
  std::atomic<int64_t> ticks{0};
  ScopedRunClock clock{
      [this] { return timefmt::SystemTime(std::chrono::seconds(1800000000 + 600 * ticks.fetch_add(1))); }};
  testing::TempDir home;
  platform::ScopedHomeDir home_scope{home.path()};
  ram_parts::ScopedReadyOverride memory{true};
  std::shared_ptr<HookSink> sink = std::make_shared<HookSink>();
  testing::StillProgressClock still;  // no heartbeat line among the logs, however slow the machine
  std::string source_volume;
  std::vector<std::string> directories;
};

TEST_F(BackupRun, FullThenIncremental) {
  auto first = run();
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->items.size(), 2u);
  EXPECT_EQ(first->items[0].path, directories[0]) << "the larger source goes first";
  EXPECT_EQ(first->reused_archive_size_bytes, 0u);
  EXPECT_EQ(first->new_archive_size_bytes,
            first->items[0].archive_size_bytes + first->items[1].archive_size_bytes);
  EXPECT_FALSE(std::filesystem::exists(data(first->timestamp) + "/.resume-state.jsonl"));
  EXPECT_EQ(load_backup_metadata(data(first->timestamp) + "/metadata.json"), *first);
  EXPECT_EQ(testing::read_file(std::string(kTarget) + "/tessary/inventories/" + first->timestamp +
                               "/manual_apps.txt"),
            "");
  const auto progress = sink->progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), (std::pair<uint64_t, std::string>{0, "Backup wird vorbereitet..."}));
  EXPECT_EQ(progress.back(), (std::pair<uint64_t, std::string>{100, "Backup completed."}));
  EXPECT_TRUE(std::ranges::count(progress, std::pair<uint64_t, std::string>{45, "Archiving Bilder..."}));
  EXPECT_TRUE(std::ranges::count(progress, std::pair<uint64_t, std::string>{75, "Archiving Dokumente..."}));
  const auto logs = sink->logs();
  EXPECT_TRUE(contains(logs, "🔁 Inkrementeller Modus aktiv (kein Basis-Backup gefunden — Vollbackup)"));
  EXPECT_TRUE(contains(logs, "ℹ️ App installer (DMG) not found"));
  EXPECT_TRUE(contains(logs, "(Duration: 10m 0s) ==="));
  expect_verified(first->timestamp);

  sink->clear();
  auto second = run();
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->items.size(), 2u);
  EXPECT_NE(second->timestamp, first->timestamp);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(second->items[i], first->items[i]);
    EXPECT_EQ(run_inode_of(data(second->timestamp) + "/" + second->items[i].archive),
              run_inode_of(data(first->timestamp) + "/" + first->items[i].archive));
  }
  EXPECT_EQ(second->new_archive_size_bytes, 0u);
  EXPECT_EQ(second->reused_archive_size_bytes, first->new_archive_size_bytes);
  EXPECT_TRUE(contains(sink->logs(), "🔁 Inkrementeller Modus aktiv (Basis: " + first->timestamp + ")"));
  EXPECT_TRUE(contains(sink->logs(), "⏭️  Keine Änderungen in " + directories[1] +
                                         " – Archiv übernommen aus " + first->timestamp));
  EXPECT_EQ(read_latest(std::string(kTarget) + "/tessary"), second->timestamp);
  expect_verified(first->timestamp);
  expect_verified(second->timestamp);
  expect_extracts_to_sources(*second);
}

TEST_F(BackupRun, CancelDuringTheSecondSourceThenResume) {
  sink->on([](std::string_view, const std::string& text) {
    if (text.starts_with("Teilarchive erstellen: Dokumente")) BACKUP_CANCELLED = true;
  });
  auto cancelled = run();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Backup abgebrochen");
  const std::string ts = timefmt::backup_timestamp(timefmt::SystemTime(std::chrono::seconds(1800000000)));
  const auto journal = load_resume_entries(data(ts));
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].path, directories[0]);
  EXPECT_FALSE(std::filesystem::exists(data(ts) + "/metadata.json"));
  for (const auto& e : std::filesystem::directory_iterator(data(ts)))
    EXPECT_FALSE(e.path().filename().string().starts_with(".archive")) << e.path();

  sink->clear();
  BACKUP_CANCELLED = false;
  auto resumed = run(ts);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->timestamp, ts);
  EXPECT_EQ(resumed->items.size(), 2u);
  // The resumed source plans no new space, so the other one goes first now.
  EXPECT_EQ(resumed->items[1], journal[0]);
  const auto logs = sink->logs();
  EXPECT_TRUE(contains(logs, "♻️  Resume-Modus: 1 bereits gesicherte Einträge aus " + ts));
  EXPECT_TRUE(contains(logs, "✅ Fortgesetzt: " + directories[0] +
                                 " unverändert, bereits rückgelesenes Archiv mit SHA-256 bestätigt"));
  EXPECT_FALSE(std::filesystem::exists(data(ts) + "/.resume-state.jsonl"));
  expect_verified(ts);

  // A complete backup cannot be resumed; a timestamp must be one plain backup name.
  EXPECT_EQ(run(ts).error(), "Dieses Backup ist bereits abgeschlossen");
  for (const char* bad : {"", ".", "..", "../data", "a/b", "20261216-1000001", "2026121x-100000"})
    EXPECT_EQ(run(std::string(bad)).error(), "Ungültiger Resume-Timestamp") << bad;
  EXPECT_EQ(run("20000101-000000").error(), "Resume-Ziel existiert nicht: 20000101-000000");
}

TEST_F(BackupRun, CancelNoticedAtTheStartOfASource) {
  sink->on([](std::string_view, const std::string& text) {
    if (text.starts_with("Speicherplanung: ")) BACKUP_CANCELLED = true;
  });
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Backup was cancelled");
  EXPECT_FALSE(BACKUP_CANCELLED);
  EXPECT_EQ(sink->logs().back(), "⚠️ Backup cancelled!");
  EXPECT_EQ(sink->progress().back(), (std::pair<uint64_t, std::string>{0, "Backup cancelled"}));
  const std::string ts = timefmt::backup_timestamp(timefmt::SystemTime(std::chrono::seconds(1800000000)));
  EXPECT_TRUE(std::filesystem::exists(data(ts) + "/.resume-state.jsonl"));
  EXPECT_TRUE(load_resume_entries(data(ts)).empty());
}

// A target replaced before the metadata is written, or lazily unmounted while the first archive is
// written (which the archiving sees as a full disk): either way the run answers what happened to it.
TEST_F(BackupRun, TargetReplacedOrGoneDuringTheRun) {
  struct Case {
    std::string line;
    bool mount_another;
  };
  const std::vector<Case> cases = {{"Abschlussprüfung", true},
                                   {"Archiving " + directories[0] + " ...", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    sink->clear();
    bool acted = false;
    sink->on([&](std::string_view, const std::string& text) {
      if (acted || !text.starts_with(c.line)) return;
      acted = true;
      ASSERT_EQ(::umount2(kTarget, MNT_DETACH), 0);
      if (c.mount_another) {
        ASSERT_FALSE(mount_volume("Backup", testing::VolumeFs::Btrfs, 32ull << 30).empty());
      }
    });
    auto r = run();
    ASSERT_TRUE(acted);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("Backup-Ziel wurde getrennt oder ersetzt: ") + kTarget);
  }
}

TEST_F(BackupRun, TooLittleSpaceAtThePlanAndMidRun) {
  // A target of 4 GiB cannot hold the plan's reserve.
  ASSERT_EQ(::umount2(kTarget, MNT_DETACH), 0);
  ASSERT_FALSE(mount_volume("Backup", testing::VolumeFs::Btrfs, 4ull << 30).empty());
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Nicht genug Speicherplatz auf dem Ziel: ")) << r.error();
  EXPECT_TRUE(contains(sink->logs(), "❌ Nicht genug Speicherplatz auf dem Ziel: "));
  EXPECT_EQ(sink->progress().back(), (std::pair<uint64_t, std::string>{0, "Insufficient disk space"}));
  EXPECT_FALSE(std::filesystem::exists(std::string(kTarget) + "/tessary/data"));

  // Back on the large target, the disk fills up while the first source is archived.
  ASSERT_EQ(::umount2(kTarget, MNT_DETACH), 0);
  ASSERT_FALSE(mount_volume("Backup", testing::VolumeFs::Btrfs, 32ull << 30).empty());
  sink->clear();
  sink->on([this](std::string_view, const std::string& text) {
    if (text != "Archiving " + directories[0] + " ...") return;
    int fd = ::open("/Volumes/Backup/Füllung", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fallocate(fd, 0, 0, static_cast<off_t>(30ull << 30)), 0);
    ::close(fd);
  });
  r = run();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(": Nicht genug freier Speicher: "), std::string::npos) << r.error();
  const std::string ts =
      timefmt::backup_timestamp(timefmt::SystemTime(std::chrono::seconds(1800000000 + 600 * 1)));
  EXPECT_TRUE(std::filesystem::exists(data(ts) + "/.resume-state.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(data(ts) + "/metadata.json"));
}

// A base archive whose root is not the source's name (as older backups of a volume's root named it after
// their view folder) is not taken over: the incremental run builds a new archive instead of failing.
TEST_F(BackupRun, BaseArchiveWithAnotherRootIsBuiltAgain) {
  auto first = run();
  ASSERT_TRUE(first) << first.error();
  // Dokumente's record now names the archive of Bilder, digest and size included.
  BackupMetadata base = *first;
  const std::string bilder = data(base.timestamp) + "/" + base.items[0].archive;
  const std::string dokumente = data(base.timestamp) + "/" + base.items[1].archive;
  ASSERT_EQ(::unlink(dokumente.c_str()), 0);
  ASSERT_EQ(::link(bilder.c_str(), dokumente.c_str()), 0);
  base.items[1].hash = base.items[0].hash;
  base.items[1].archive_size_bytes = base.items[0].archive_size_bytes;
  testing::write_file(data(base.timestamp) + "/metadata.json", metadata_pretty(base));

  sink->clear();
  auto second = run();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(
      contains(sink->logs(), "⚠️  Archiv-Wiederverwendung fehlgeschlagen für " + directories[1]));
  EXPECT_EQ(second->items[1], first->items[1]);
  expect_verified(second->timestamp);
}

// The run in a child process, with HOME set to home and its views in tmp; its output lines go to on_line
// until it returns false (the child is then killed) or the output ends. Answers the last line. What the
// child leaves running becomes this process's child (see await_killed_run).
std::string run_child(const std::string& home, const std::string& tmp, const std::vector<std::string>& args,
                      const std::function<bool(const std::string&)>& on_line) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return "no subreaper";
  std::vector<std::string> env = {"HOME=" + home, "TMPDIR=" + tmp};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("HOME=") && !std::string_view(*e).starts_with("TMPDIR="))
      env.emplace_back(*e);
  std::vector<std::string> argv = {BACKUP_CHILD, kTarget, "standard"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  for (auto& e : env) cenv.push_back(e.data());
  cargv.push_back(nullptr);
  cenv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  FILE* out = ::fdopen(fds[0], "r");
  std::string last;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&line, &cap, out)) > 0) {
    last.assign(line, static_cast<size_t>(n) - (line[n - 1] == '\n' ? 1 : 0));
    if (!on_line(last)) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  std::free(line);
  std::fclose(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return last;
}

// The same with its temporary folders inside home, so that what a killed child leaves there goes with the
// test.
std::string run_child(const std::string& home, const std::vector<std::string>& args,
                      const std::function<bool(const std::string&)>& on_line) {
  const std::string tmp = home + "/tmp";
  ::mkdir(tmp.c_str(), 0700);
  return run_child(home, tmp, args, on_line);
}

// This process's children, as each of its threads lists them.
std::set<pid_t> children_of_this_process() {
  std::set<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream listed(testing::read_file(task.path() / "children"));
    for (pid_t pid = 0; listed >> pid;) out.insert(pid);
  }
  return out;
}

// A killed run is gone when the last of its descendants is: the archive tool it started reads its view and
// writes its backup until its source ends. They became children of this process (run_child makes it their
// subreaper); waits for every child but those in others, which were there before.
void await_killed_run(const std::set<pid_t>& others) {
  for (;;) {
    std::set<pid_t> left = children_of_this_process();
    for (pid_t pid : others) left.erase(pid);
    if (left.empty()) return;
    for (pid_t pid : left)
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
  }
}

TEST_F(BackupRun, KilledMidArchiveThenResumedInANewProcess) {
  std::vector<std::string> args = {"-"};
  args.insert(args.end(), directories.begin(), directories.end());
  bool killed = false;
  const testing::TempDir views;
  const std::set<pid_t> others = children_of_this_process();
  run_child(home.path(), views.path(), args, [&](const std::string& line) {
    killed = line.starts_with("backup-activity\t\"Teilarchive erstellen: Dokumente");
    return !killed;
  });
  ASSERT_TRUE(killed);
  await_killed_run(others);
  ASSERT_FALSE(HasFatalFailure());
  // The killed run left its view mounted and its snapshot in the store.
  const std::string store = source_volume + "/.tessary-snapshots";
  auto names = [](const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  };
  ASSERT_EQ(names(views.path()).size(), 1u);
  EXPECT_FALSE(std::filesystem::is_empty(views / names(views.path())[0]));
  ASSERT_EQ(names(store).size(), 1u);
  EXPECT_EQ(names(store + "/" + names(store)[0]), std::vector<std::string>{"5"});
  EXPECT_FALSE(std::filesystem::exists(std::string(kTarget) + "/.tessary-snapshots"));
  std::vector<std::string> stamps;
  for (const auto& e : std::filesystem::directory_iterator(std::string(kTarget) + "/tessary/data"))
    stamps.push_back(e.path().filename());
  ASSERT_EQ(stamps.size(), 1u);
  const std::string ts = stamps[0];
  const auto journal = load_resume_entries(data(ts));
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].path, directories[0]);

  args[0] = ts;
  std::vector<std::string> lines;
  const std::string last = run_child(home.path(), views.path(), args, [&](const std::string& line) {
    lines.push_back(line);
    return true;
  });
  EXPECT_EQ(last, "ok\t" + ts);
  // The next run cleared what the killed one left, and released its own.
  EXPECT_EQ(names(views.path()), std::vector<std::string>{});
  EXPECT_EQ(names(store), std::vector<std::string>{});
  EXPECT_TRUE(contains(lines, "✅ Fortgesetzt: " + directories[0]));
  auto metadata = load_backup_metadata(data(ts) + "/metadata.json");
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_TRUE(std::ranges::count(metadata->items, journal[0]));
  expect_verified(ts);
}

// Names of this application's staging and probe folders anywhere below root, outside the snapshot
// store (whose read-only copies keep what was there when they were taken).
std::vector<std::string> leftovers_below(const std::string& root) {
  std::vector<std::string> found;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != decltype(it)(); ++it) {
    const std::string name = it->path().filename();
    if (name == ".tessary-snapshots") {
      it.disable_recursion_pending();
      continue;
    }
    for (std::string_view prefix :
         {".write", ".archive", ".reuse", ".parts", ".readback-full", ".tessary-probe"})
      if (restore::leftover_name(name, prefix)) found.push_back(it->path());
  }
  return found;
}

// Kills a run at each point where it publishes something, then runs the next backup (the offered resume,
// when there is one): afterwards no staging folder, probe folder or half-made data folder is left.
TEST_F(BackupRun, KilledAtEachPublicationPointLeavesNothingAfterTheNextRun) {
  // The killed runs and the next ones share a temporary folder, as a user's runs do: the next run removes
  // the views a killed one left there.
  const testing::TempDir tmp;
  const platform::ScopedTempDir same_tmp(tmp.path());
  std::vector<std::string> args = {"-"};
  args.insert(args.end(), directories.begin(), directories.end());
  const std::string root = std::string(kTarget) + "/tessary";
  const std::vector<std::string> kill_lines = {
      "backup-log\t\"=== Backup started", "backup-activity\t\"Teilarchive erstellen: Dokumente",
      "backup-log\t\"Abschlussprüfung",
      "backup-log\t\"Backup-Ziel: ",  // a data folder that got neither records nor a journal (below)
  };
  for (size_t i = 0; i < kill_lines.size(); ++i) {
    const std::string& kill_line = kill_lines[i];
    SCOPED_TRACE(kill_line);
    // Changed sources, so that no archive of the backup before is taken over.
    for (const auto& d : directories)
      testing::write_file(d + "/neu-" + std::to_string(i),
                          testing::noise(4096, static_cast<uint32_t>(i + 10)));
    bool killed = false;
    const std::set<pid_t> others = children_of_this_process();
    run_child(home.path(), tmp.path(), args, [&](const std::string& line) {
      killed = line.starts_with(kill_line);
      return !killed;
    });
    ASSERT_TRUE(killed);
    if (kill_line.ends_with("Backup-Ziel: ")) {
      // Killed between the data folder's creation and its empty journal, with a staging folder of its
      // own left inside, and a probe folder at the target.
      const std::string half = root + "/data/20200101-000000";
      testing::write_file(half + "/source-snapshots.json", "{}");
      ASSERT_EQ(::mkdir((half + "/.write-1-2-3").c_str(), 0700), 0);
      ASSERT_EQ(::mkdir((std::string(kTarget) + "/.tessary-probe-1-2").c_str(), 0700), 0);
    }
    await_killed_run(others);
    if (HasFatalFailure()) return;
    // A run names its data folder by the second it starts in: the next killed run starts in a later one.
    std::this_thread::sleep_until(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                                  std::chrono::seconds(1));
    auto resumable = list_resumable_backups(kTarget, "standard");
    ASSERT_TRUE(resumable) << resumable.error();
    sink->clear();
    auto next = resumable->empty() ? run() : run(resumable->front().timestamp);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(leftovers_below(kTarget), std::vector<std::string>{});
    for (const auto& e : std::filesystem::directory_iterator(root + "/data"))
      EXPECT_TRUE(std::filesystem::exists(e.path() / "metadata.json")) << e.path();
    EXPECT_EQ(list_resumable_backups(kTarget, "standard"), std::vector<ResumableBackup>{});
  }
}

// A second instance while one backs up: it is refused, and it does not offer the running backup.
TEST_F(BackupRun, SecondInstanceWhileOneBacksUp) {
  std::vector<std::string> args = {"-"};
  args.insert(args.end(), directories.begin(), directories.end());
  bool checked = false;
  std::optional<Result<std::vector<ResumableBackup>>> listed;
  std::optional<Status> discarded;
  std::optional<Result<BackupMetadata>> second;
  const std::string last = run_child(home.path(), args, [&](const std::string& line) {
    if (checked || !line.starts_with("backup-activity\t\"Teilarchive erstellen: Dokumente")) return true;
    checked = true;
    std::vector<std::string> stamps;
    for (const auto& e : std::filesystem::directory_iterator(std::string(kTarget) + "/tessary/data"))
      stamps.push_back(e.path().filename());
    listed = list_resumable_backups(kTarget, "standard");
    if (stamps.size() == 1) discarded = discard_resumable_backup(kTarget, stamps[0], "standard");
    second = run();
    return true;
  });
  ASSERT_TRUE(checked);
  EXPECT_TRUE(last.starts_with("ok\t")) << last;
  ASSERT_TRUE(listed && *listed) << (listed ? listed->error() : "");
  EXPECT_EQ(**listed, std::vector<ResumableBackup>{});
  ASSERT_TRUE(discarded);
  EXPECT_EQ(*discarded, fail_text("Another backup, restore or verification is already running"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, fail_text("Another backup, restore or verification is already running"));
  expect_verified(last.substr(3));
}

// Storage that reports success for writes but cannot sync them is refused before anything is written.
class NoSync final : public target_mount::ProbeIo {
 public:
  IoStatus write_synced(const std::string& path, std::string_view data) override {
    auto ok = ProbeIo::write_synced(path, data);
    if (!ok) return ok;
    return std::unexpected(IoError::from_errno(EIO));
  }
};

TEST_F(BackupRun, StorageWhoseSyncFails) {
  NoSync io;
  target_mount::ScopedProbeIo seam(io);
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Backup-Ziel unterstützt benötigte Dateioperationen nicht: Input/output error (os error 5)");
  EXPECT_FALSE(std::filesystem::exists(std::string(kTarget) + "/tessary/data"));
}

TEST_F(BackupRun, InventoriesAndExtraItemsFollowTheSources) {
  const std::string user = source_volume + "/Home";
  platform::ScopedHomeDir at_user(user);
  testing::FakeMachine machine;
  machine.tool(machine.opt_bin() + "/mas", "echo '497799835  Xcode  (15.0)'");
  testing::write_file(user + "/Library/Safari/Bookmarks.plist", "bookmarks");
  testing::write_file(user + "/Library/Preferences/com.apple.Safari.plist", "prefs");
  testing::write_file(user + "/Library/Caches/Homebrew/downloads/wget.tar.gz", testing::noise(1000, 3));
  ProfileStore store;
  BackupConfig& config = store.profiles.front();
  config.target_volume = kTarget;
  config.backup_homebrew = config.backup_chatgpt_settings = config.backup_codex_settings = false;
  config.backup_homebrew_cache = config.backup_safari_settings = true;
  ASSERT_TRUE(save_profile_store(store));

  auto r = run();
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> paths;
  for (const auto& item : r->items) paths.push_back(item.path);
  EXPECT_EQ(paths, (std::vector<std::string>{directories[0], directories[1], "mas-apps", "homebrew-cache",
                                             "safari-settings"}));
  const auto logs = sink->logs();
  EXPECT_TRUE(contains(logs, "VS Code not installed"));
  EXPECT_TRUE(contains(logs, "✅ Safari settings archived: 2 files/folders"));
  EXPECT_EQ(
      testing::read_file(std::string(kTarget) + "/tessary/inventories/" + r->timestamp + "/mas_apps.txt"),
      "497799835  Xcode  (15.0)\n");
  expect_verified(r->timestamp);
}

TEST_F(BackupRun, RefusalsBeforeAnythingIsWritten) {
  EXPECT_EQ(create_backup_impl(kTarget, directories, sink, true, std::nullopt, "andere").error(),
            "Aktives Backup-Profil wurde geändert; bitte erneut starten");
  auto twice = directories;
  twice.push_back(directories[0]);
  EXPECT_EQ(create_backup_impl(kTarget, twice, sink, true, std::nullopt, "standard").error(),
            "Duplicate backup source: " + directories[0]);
  EXPECT_FALSE(std::filesystem::exists(std::string(kTarget) + "/tessary/data"));

  // A latest.json naming a backup that is gone: a full backup.
  testing::write_file(std::string(kTarget) + "/tessary/latest.json", R"({"latest":"20200101-000000"})");
  sink->clear();
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(
      contains(sink->logs(), "🔁 Inkrementeller Modus aktiv (kein Basis-Backup gefunden — Vollbackup)"));
  EXPECT_EQ(r->reused_archive_size_bytes, 0u);
}

TEST(DurationText, Forms) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {3599, "59m 59s"}, {3600, "1h 0m 0s"}, {3725, "1h 2m 5s"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(duration_text(seconds), text) << seconds;
}

}  // namespace
}  // namespace tessary::backup
