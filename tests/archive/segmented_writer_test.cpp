/*
 * Builds segmented containers from small generated trees and checks part sizes, progress lines,
 * error texts and leftovers. Each test fills the source folder, scans it into a manifest and
 * passes both to create(); the result is then examined through the container's index or its
 * reader. Writer seams swap in small part limits, a memory answer and an encoder. Because the
 * writer calls the memory answer with the bytes taken so far, tests also use it as a hook to
 * change the world in mid-stream. Fake tools record the calls made to them, which shows whether
 * and how often the archive tool ran.
 */
#include "archive/segmented_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "archive/apple_archive.h"
#include "archive/native_stream.h"
#include "archive/scanner.h"
#include "archive/segmented.h"
#include "archive/segmented_reader.h"
#include "platform/fd.h"
#include "platform/file_flags.h"
#include "platform/mounts.h"
#include "platform/screen_lock.h"
#include "platform/temp_dir.h"
#include "platform/tool_path.h"
#include "services/cancel.h"
#include "services/protected_access.h"
#include "services/work_progress.h"
#include "support/backup_tree.h"
#include "support/fake_clock.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace tessary::segmented {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * 1024;

// Searched as substrings of the logged lines, so these must match the writer's wording byte for
// byte.
const char* const kToDisk = "Wenig freier RAM: Teilarchive werden auf der internen SSD verarbeitet";
const char* const kToMemory = "Genug freier RAM: weitere Teilarchive im Arbeitsspeicher";

// Text that compresses, with a running line number so that no two pieces are alike.
std::string content(uint64_t size, uint64_t seed) {
  std::string s;
  // Whole lines of 37 bytes are appended until size is reached, so the text overshoots by at most
  // 36 bytes and 64 spare bytes prevent a reallocation. For size 100, three lines give 111 bytes,
  // which resize cuts to 100.
  s.reserve(size + 64);
  for (uint64_t line = 0; s.size() < size; ++line)
    s += fmt::format("{:08x} line {:010} of the tree\n", seed, line);
  s.resize(size);
  return s;
}

// Names starting with a dot are kept, so hidden staging folders show up. The list is sorted
// because readdir promises no order. A folder that can't be opened yields an empty list, just like
// an empty folder.
std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// "ok", or the failure's text (readable in a failed expectation).
std::string outcome(const Status& s) {
  return s ? "ok" : s.error();
}

// Once no process of the group is left (a group that stays fails the test through its time-out).
bool group_gone(pid_t group) {
  while (::kill(-group, 0) == 0 || errno != ESRCH) ::usleep(2000);
  // Reached once kill with signal 0, which delivers nothing, has failed with ESRCH. Any other
  // error, such as EPERM, means the group still exists and keeps the loop polling every 2 ms.
  return true;
}

// Gives each test its own temporary root with separate tmp and target folders, so that leftovers
// of a build can be told apart from its result.
class ContainerBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cancel flags are global and outlive the fixture. They are cleared here and again in
    // TearDown, so a test that leaves early through an ASSERT can't cancel the next one.
    BACKUP_CANCELLED = false;
    VERIFY_CANCELLED = false;
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    // Set only now because the folder has to exist before temporary files are directed into it.
    tmpdir.emplace(tmp);
  }
  void TearDown() override {
    BACKUP_CANCELLED = false;
    VERIFY_CANCELLED = false;
  }

  // The source folder "src" with files of the given sizes.
  std::string make_tree(const std::vector<uint64_t>& sizes) {
    // The index gives both the name and the seed: f00, f01 and so on, each with different text.
    // Calling this again puts a file that pad_to has grown back to its given size.
    for (size_t i = 0; i < sizes.size(); ++i)
      testing::write_file(fmt::format("{}/f{:02}", source, i), content(sizes[i], i));
    return source;
  }

  // Counts the bytes of the uncompressed archive stream, headers included, by reading it to its
  // end. A read of 0 bytes is the end; a read error fails the test and returns the count so far.
  static uint64_t raw_length(const std::string& path) {
    auto s = apple_archive::RawSource::open(path);
    EXPECT_TRUE(s) << s.error();
    std::vector<char> buf(kMiB);
    uint64_t total = 0;
    for (;;) {
      auto n = s->read(buf);
      EXPECT_TRUE(n) << n.error().text;
      if (!n || *n == 0) return total;
      total += *n;
    }
  }

  // Grows file (the source's last) so that the source's raw stream is exactly length bytes long; the
  // index's raw_bytes proves it afterwards.
  void pad_to(uint64_t length, const std::string& file) {
    // The source can only be grown, so a stream already longer than length stops here. The sum
    // works because each byte appended to the file adds one byte to the raw stream, provided the
    // entry headers keep their size.
    const uint64_t now = raw_length(source);
    ASSERT_LE(now, length);
    // The temporary stream is flushed and closed at the end of this statement, so the bytes are in
    // the file before the caller builds. Seed 99 keeps the padding different from the text
    // make_tree wrote.
    std::ofstream(file, std::ios::app | std::ios::binary) << content(length - now, 99);
  }

  std::vector<ManifestEntry> manifest() {
    auto m = backup::scan_with_activity(source, [](const backup::ScanActivity&) {});
    EXPECT_TRUE(m) << m.error().message;
    // A failed scan is recorded as a test failure and gives an empty manifest, so the error result
    // isn't dereferenced.
    return m ? *m : std::vector<ManifestEntry>{};
  }

  Status build(const std::vector<ManifestEntry>& entries) {
    return create(source, destination, "src", entries);
  }
  // Scans afresh for each call. Tests that alter the entries, or the source after the scan, use
  // the other overload.
  Status build() { return build(manifest()); }

  // On failure the expectation is recorded and an empty Index comes back, so later comparisons
  // fail with readable values instead of crashing.
  static Index index_of(const std::string& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    auto idx = index(fd.get());
    EXPECT_TRUE(idx) << idx.error().text;
    return idx ? *idx : Index{};
  }

  static std::vector<uint64_t> raw_sizes(const Index& idx) {
    std::vector<uint64_t> sizes;
    for (const auto& p : idx.parts) sizes.push_back(p.raw);
    return sizes;
  }

  // The container holds the source's stream: it reads back through the reader and passes the verifier.
  void expect_readable() {
    // The manifest is scanned again for the check, so the source must be unchanged since the
    // build.
    auto reader = segmented::open(destination);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(outcome(native_stream::verify(**reader, "src", manifest())), "ok");
  }

  // Covers both places a build writes to: the staging folder beside the destination and the
  // temporary folders in tmp.
  void expect_nothing_left() {
    EXPECT_FALSE(testing::entry_exists(destination));
    EXPECT_EQ(entries_of(target), std::vector<std::string>{});
    EXPECT_EQ(entries_of(tmp), std::vector<std::string>{});
  }

  // Counts only lines sent with the log flag set; shown() ignores that flag. Both take the mutex
  // that the sink holds while it appends.
  size_t logged(std::string_view text) {
    std::lock_guard lock(mutex);
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.second && l.first.find(text) != std::string::npos;
    }));
  }
  // Every line so far, for a failure message.
  std::string all_lines() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& [line, log] : lines) out += (log ? "log: " : "shown: ") + line + "\n";
    return out;
  }
  bool shown(std::string_view text) {
    std::lock_guard lock(mutex);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.first.find(text) != std::string::npos; });
  }

  testing::TempDir dir;
  const std::string tmp = dir / "tmp";
  const std::string target = dir / "target";
  const std::string source = dir / "src";
  const std::string destination = target + "/a.aarset";
  std::optional<platform::ScopedTempDir> tmpdir;  // spool, check and probe folders all land in tmp
  // Plenty of room everywhere: free-space checks are not what these tests prove.
  platform::ScopedSpaceInfo space{[](const std::string&) -> IoResult<platform::SpaceInfo> {
    return platform::SpaceInfo{uint64_t{1} << 40, 4096};
  }};
  testing::StillProgressClock still;  // no heartbeat line, however slow the machine
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> lines;
  // Declared after mutex and lines because its sink uses both: members are destroyed in reverse
  // order, so the session goes first.
  work_progress::Session session =
      work_progress::Session::with_sink([this](const std::string& line, bool log) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line, log);
      });
};

// The ready answer as a function of the raw bytes taken so far.
using Ready = std::function<bool(uint64_t)>;
Ready always(bool answer) {
  return [answer](uint64_t) { return answer; };
}
// Gives before while taken is below at, and the opposite from at onwards. from(384 KiB, true) is
// true at 393215 bytes and false at 393216.
Ready from(uint64_t at, bool before) {
  return [=](uint64_t taken) { return taken < at ? before : !before; };
}

TEST_F(ContainerBuild, PartsFollowTheLimitInForceAndTheModeChanges) {
  // Limits scaled down from 128 MiB / 1 GiB; the stream is 300/128 of the memory limit.
  const uint64_t M = 256 * kKiB, D = kMiB, stream = 300 * M / 128;
  struct Case {
    const char* name;
    Ready ready;
    uint64_t length;
    std::vector<uint64_t> parts;
    // Starting on disk is not a change: the "disk throughout" case expects 0 for both counts.
    size_t to_disk, to_memory;  // logged mode changes
    bool read_back;             // also read through the container reader
  } cases[] = {
      {"memory throughout", always(true), stream, {M, M, stream - 2 * M}, 0, 0, true},
      {"disk throughout", always(false), stream, {stream}, 0, 0, false},
      {"exact multiple in memory", always(true), 2 * M, {M, M}, 0, 0, false},
      {"exact multiple on disk", always(false), 2 * D, {D, D}, 0, 0, false},
      {"last part of one byte", always(true), M + 1, {M, 1}, 0, 0, false},
      // Memory runs short in the middle of the second part: it continues on disk at the same limit.
      {"memory to disk mid-part", from(M + M / 2, true), stream, {M, M, stream - 2 * M}, 1, 0, true},
      // Memory comes back in the middle of the second disk part: memory parts start at the next boundary,
      // cut at the memory limit.
      {"disk to memory at a boundary",
       from(D + D / 2, false),
       2 * D + 2 * M + 5,
       {D, D, M, M, 5},
       0,
       1,
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lines of earlier cases would otherwise be counted for this build.
    lines.clear();
    // Shrinks f00 again after the previous case padded it; pad_to could not reach a shorter length
    // otherwise.
    make_tree({100 * kKiB});
    pad_to(c.length, source + "/f00");
    // The seams are, in order, the memory answer, a replacement encoder, the memory limit and the
    // disk limit. They last until the end of this iteration.
    ScopedWriterSeams seams({c.ready, nullptr, M, D});
    ASSERT_EQ(outcome(build()), "ok");
    EXPECT_EQ(raw_sizes(index_of(destination)), c.parts);
    EXPECT_EQ(index_of(destination).raw_bytes, c.length);
    EXPECT_EQ(logged(kToDisk), c.to_disk) << all_lines();
    EXPECT_EQ(logged(kToMemory), c.to_memory) << all_lines();
    if (c.read_back) expect_readable();
    EXPECT_EQ(entries_of(target), std::vector<std::string>{"a.aarset"});
    EXPECT_EQ(entries_of(tmp), std::vector<std::string>{});
    // The next case would be refused if its destination still existed.
    ASSERT_EQ(::unlink(destination.c_str()), 0);
  }
}

TEST_F(ContainerBuild, ReportsThePhasesAndEachCheckedPart) {
  const uint64_t M = 64 * kKiB;
  make_tree({100 * kKiB});
  // Memory is available up to and including the first 64 KiB, so part 1 is completed in memory.
  // The answer turns at the next byte, and the rest of the stream, a little over 36 KiB, becomes
  // part 2 on disk.
  ScopedWriterSeams seams({from(M + 1, true), nullptr, M, 4 * M});
  ASSERT_EQ(outcome(build()), "ok");
  EXPECT_TRUE(shown("Teilarchive erstellen: src"));
  EXPECT_TRUE(shown("Teilarchiv 1 im RAM komprimieren und zurücklesen"));
  EXPECT_EQ(logged("Teilarchiv 1 im RAM geprüft; Prüfkopie freigegeben"), 1u);
  EXPECT_TRUE(shown("Teilarchiv 2 komprimieren und zurücklesen"));
  EXPECT_EQ(logged("Teilarchiv 2 geprüft; temporäre Prüfkopie entfernt"), 1u);
}

TEST_F(ContainerBuild, FailedInMemoryCompressionFallsBackToTheArchiveTool) {
  const uint64_t M = 64 * kKiB;
  make_tree({100 * kKiB});
  size_t encodes = 0;
  auto failing = [&](std::span<const uint8_t>) -> IoResult<ram_parts::Bytes> {
    ++encodes;
    return std::unexpected(ram_parts::error("AppleArchive (exit status: 1): kaputt"));
  };
  ScopedWriterSeams seams({always(true), failing, M, 8 * M});
  ASSERT_EQ(outcome(build()), "ok");
  // A little over 100 KiB makes two parts of at most 64 KiB. Two attempts show that the first
  // failure doesn't end in-memory work: part 2 is tried in memory as well before the tool takes
  // over.
  EXPECT_EQ(encodes, 2u);
  EXPECT_EQ(index_of(destination).parts.size(), 2u);
  EXPECT_EQ(logged("geprüft; temporäre Prüfkopie entfernt"), 2u);  // every part was made on disk
  expect_readable();
}

TEST_F(ContainerBuild, VerifierFailureMidStreamLeavesNothingBehind) {
  make_tree({10 * kKiB, 4 * kMiB, 4 * kMiB});
  auto entries = manifest();
  auto first =
      std::find_if(entries.begin(), entries.end(), [](const ManifestEntry& e) { return e.p == "f00"; });
  ASSERT_NE(first, entries.end());
  // f00 stays on disk but is no longer expected, so the verifier meets an unknown entry early,
  // with about 8 MiB still to come and the archive tool still running.
  entries.erase(first);
  const std::string real_aa = platform::tool_path(platform::Tool::Aa);
  const std::string pids = dir / "pids";
  // exec keeps the shell's process id, so the id written by echo $$ is that of the real tool. Only
  // archive calls are noted, and the file lies outside the two folders that must end up empty.
  testing::FakeTool aa(dir.path(), platform::Tool::Aa,
                       "[ \"$1\" = archive ] && echo $$ >> '" + pids + "'\nexec '" + real_aa + "' \"$@\"");
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory" : "disk");
    ::unlink(pids.c_str());
    ScopedWriterSeams seams({always(memory), nullptr, 256 * kKiB, kMiB});
    auto r = build(entries);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Quelle: " + source + "; Archivziel: " + target + "/.parts-"))
        << r.error();
    EXPECT_TRUE(r.error().ends_with("/container: Unerwarteter Archiveintrag: src/f00")) << r.error();
    expect_nothing_left();
    pid_t tool = 0;
    // Takes the first id, which belongs to this round because the file was removed at its start.
    std::ifstream(pids) >> tool;
    // An id of 0 would make group_gone probe the test's own process group, which exists, and wait
    // forever.
    ASSERT_GT(tool, 0);
    EXPECT_TRUE(group_gone(tool));
  }
}

// A memory part whose compressed form decodes to other bytes fails its read-back, which runs beside the
// stream: the build fails with that text, also when the stream itself goes wrong later on.
TEST_F(ContainerBuild, PartThatDoesNotReadBackFailsTheBuild) {
  // The stream exceeds 310 KiB, so there are at least five parts and the second and third lie well
  // inside it.
  const uint64_t M = 64 * kKiB;
  make_tree({10 * kKiB, 300 * kKiB});
  auto entries = manifest();
  // A copy, so that the other cases keep a manifest that matches the source.
  auto late = entries;
  auto last = std::find_if(late.begin(), late.end(), [](const ManifestEntry& e) { return e.p == "f01"; });
  ASSERT_NE(last, late.end());
  last->hash = std::string(64, '0');  // the stream check finds this at the stream's end
  struct Case {
    const char* name;
    // 0 stands for the last part, whose number isn't fixed here.
    size_t bad_part;  // counted from 1
    const std::vector<ManifestEntry>* entries;
    bool in_stream;  // read back while the stream goes on, not while the build finishes
  } cases[] = {
      {"second part", 2, &entries, true},
      {"last part", 0, &entries, false},
      {"third part, stream failure before its read-back is in", 3, &late, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t encodes = 0;
    // Flips one bit in a copy and then encodes that copy properly. The compressed part is
    // therefore well formed and decodes without an error; only comparing its checksum with the
    // original bytes reveals the change.
    auto flipped = [&](std::span<const uint8_t> payload) -> IoResult<ram_parts::Bytes> {
      ram_parts::Bytes other(payload.begin(), payload.end());
      ++encodes;
      // encodes is already raised, so it counts from 1 and can't equal 0. The last part is
      // recognised by being shorter than M, which requires a stream that isn't an exact multiple
      // of M.
      if (c.bad_part == encodes || (c.bad_part == 0 && payload.size() < M)) other[other.size() / 2] ^= 1;
      return ram_parts::encode(other);
    };
    ScopedWriterSeams seams({always(true), flipped, M, 8 * M});
    auto r = build(*c.entries);
    ASSERT_FALSE(r);
    // A failure noticed during the stream is wrapped with the source and target paths; one found
    // while the build finishes comes back as the bare text. In the third case the read-back error
    // must win over the wrong hash.
    if (c.in_stream) {
      EXPECT_TRUE(r.error().starts_with("Quelle: " + source + "; Archivziel: ")) << r.error();
      EXPECT_TRUE(r.error().ends_with("/container: Entpackte Prüfsumme stimmt nicht")) << r.error();
    } else {
      EXPECT_EQ(r.error(), "Entpackte Prüfsumme stimmt nicht");
    }
    expect_nothing_left();
  }
}

TEST_F(ContainerBuild, CancellationStopsTheBuild) {
  make_tree({10 * kKiB, 2 * kMiB});
  auto entries = manifest();
  for (auto* flag : {&BACKUP_CANCELLED, &VERIFY_CANCELLED}) {
    // Set before the call: nothing runs.
    const std::string real_aa = platform::tool_path(platform::Tool::Aa);
    // Passes everything on to the real tool; it is there for its call list, which must stay empty.
    testing::FakeTool aa(dir.path(), platform::Tool::Aa, "exec '" + real_aa + "' \"$@\"");
    *flag = true;
    EXPECT_EQ(outcome(build(entries)), "Backup abgebrochen");
    EXPECT_TRUE(aa.calls().empty());
    expect_nothing_left();
    *flag = false;
  }
  // Set in the middle of the stream (in memory within the first part, on disk at the first part
  // boundary): the next polling point stops the build.
  struct Case {
    std::atomic<bool>* flag;
    bool memory;
  } cases[] = {{&VERIFY_CANCELLED, true}, {&BACKUP_CANCELLED, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memory ? "verification flag, memory" : "backup flag, disk");
    // The memory answer raises the flag once 256 KiB are taken. That is a quarter of the first 1
    // MiB memory part, but exactly the first boundary with the 256 KiB disk limit.
    ScopedWriterSeams seams({[&](uint64_t taken) {
                               if (taken >= 256 * kKiB) *c.flag = true;
                               return c.memory;
                             },
                             nullptr, kMiB, 256 * kKiB});
    auto r = build(entries);
    ASSERT_FALSE(r);
    // Only the ending is compared: a build stopped in mid-stream puts context before the text,
    // unlike one cancelled before it began.
    EXPECT_TRUE(r.error().ends_with(": Backup abgebrochen")) << r.error();
    expect_nothing_left();
    *c.flag = false;
  }
}

TEST_F(ContainerBuild, ExistingDestinationFailsBeforeTheToolStarts) {
  make_tree({kKiB});
  // The dangling link shows that the name itself is what counts: a check that followed the link
  // would find nothing there.
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"file", [&] { testing::write_file(destination, "old"); }},
      {"folder", [&] { ASSERT_EQ(::mkdir(destination.c_str(), 0700), 0); }},
      {"dangling link", [&] { ASSERT_EQ(::symlink("missing", destination.c_str()), 0); }},
  };
  testing::FakeTool aa(dir.path(), platform::Tool::Aa, "exit 1");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_EQ(outcome(build()), "Teilarchiv-Ziel existiert bereits");
    EXPECT_TRUE(aa.calls().empty());
    // The entry that was there is kept and no staging folder stands beside it.
    EXPECT_EQ(entries_of(target), std::vector<std::string>{"a.aarset"});
    // remove() handles all three kinds: the file, the empty folder and the link itself.
    ASSERT_EQ(::remove(destination.c_str()), 0);
  }
}

TEST_F(ContainerBuild, UnusableDestinationFailsBeforeTheToolStarts) {
  make_tree({kKiB});
  // The third path is built with an explicit length of 11, since a plain literal would end at its
  // embedded NUL and name a valid file "a".
  struct Case {
    std::string destination;
    std::string error;
  } cases[] = {
      {"", "Archiv ohne Zielordner"},
      {target + "/missing/a.aarset",
       "Cannot create staging directory: No such file or directory (os error 2)"},
      {target + std::string("/a\0b.aarset", 11), "file name contained an unexpected NUL byte"},
  };
  testing::FakeTool aa(dir.path(), platform::Tool::Aa, "exit 1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Calls create() directly because build() is tied to the fixture's destination.
    EXPECT_EQ(outcome(create(source, c.destination, "src", manifest())), c.error);
    EXPECT_TRUE(aa.calls().empty());
    EXPECT_EQ(entries_of(target), std::vector<std::string>{});
  }
}

TEST_F(ContainerBuild, DestinationThatAppearsDuringTheBuildIsNeverReplaced) {
  make_tree({100 * kKiB});
  // The file appears once the first bytes are taken, after the check at the start has passed. The
  // refusal must therefore come from the final move.
  ScopedWriterSeams seams({[&](uint64_t taken) {
                             if (taken > 0 && !testing::entry_exists(destination))
                               testing::write_file(destination, "theirs");
                             return true;
                           },
                           nullptr, 64 * kKiB, kMiB});
  EXPECT_EQ(outcome(build()), "Teilarchiv-Ziel existiert bereits");
  EXPECT_EQ(testing::read_file(destination), "theirs");
  EXPECT_EQ(entries_of(target), std::vector<std::string>{"a.aarset"});
  EXPECT_EQ(entries_of(tmp), std::vector<std::string>{});
}

TEST_F(ContainerBuild, AFailedMoveIntoPlaceNamesTheDestinationAndTheStep) {
  make_tree({100 * kKiB});
  bool locked = false;
  // The flag is set on target alone and only once the stream is running. The staging folder
  // already exists by then and can still be written into, so the build gets as far as the rename.
  ScopedWriterSeams seams({[&](uint64_t taken) {
                             // An immutable folder takes no new name, even from root.
                             if (taken > 0 && !locked)
                               locked = platform::write_flags(target, platform::kUfImmutable).has_value();
                             return true;
                           },
                           nullptr, 64 * kKiB, kMiB});
  // The outcome is kept and judged later, so that the folder is made changeable again first;
  // otherwise the temporary root could not be removed.
  const std::string r = outcome(build());
  ASSERT_TRUE(locked);
  ASSERT_TRUE(platform::write_flags(target, 0));
  EXPECT_EQ(r, destination +
                   ": Teilarchiv an seinen Platz bringen: Ohne Ersetzen umbenennen: Operation not permitted "
                   "(os error 1)");
  // Leftovers are not checked here, because an immutable folder doesn't let its entries be removed
  // either.
  EXPECT_FALSE(testing::entry_exists(destination));
}

TEST_F(ContainerBuild, RefusalWhileTheScreenIsLockedRepeatsTheWholeBuild) {
  make_tree({100 * kKiB});
  const std::string real_aa = platform::tool_path(platform::Tool::Aa);
  const std::string marker = dir / "refused";
  // The marker file makes the refusal happen once: the first archive call creates it and fails,
  // and later calls find it and run the real tool.
  testing::FakeTool aa(dir.path(), platform::Tool::Aa,
                       "if [ \"$1\" = archive ] && [ ! -e '" + marker + "' ]; then : > '" + marker +
                           "'; echo 'src: Operation not permitted' >&2; exit 1; fi\nexec '" + real_aa +
                           "' \"$@\"");
  testing::FakeTool log(dir.path(), platform::Tool::Log, "echo '[]'");
  int queries = 0;
  // Reports a locked screen for the first query and an unlocked one afterwards, so the build
  // pauses once and then goes on.
  platform::ScopedScreenLock lock([&]() -> std::optional<bool> { return ++queries == 1; });
  ScopedWriterSeams seams({always(true), nullptr, 64 * kKiB, kMiB});
  ASSERT_EQ(outcome(build()), "ok");
  EXPECT_EQ(logged(protected_access::kPauseText), 1u);
  // Counts only archive calls that have "raw" among their arguments, leaving out the tool's other
  // runs. Two means the source was streamed again from the start after the refusal.
  size_t raw_runs = 0;
  for (const auto& call : aa.calls())
    if (call.size() > 4 && call[0] == "archive" && std::find(call.begin(), call.end(), "raw") != call.end())
      ++raw_runs;
  EXPECT_EQ(raw_runs, 2u);
  expect_readable();
}

// Only the error's kind makes a refusal: a text that merely names one is not repeated.
TEST_F(ContainerBuild, AFailureThatOnlyMentionsARefusalIsNotRepeated) {
  make_tree({kKiB});
  const auto entries = manifest();
  // Written after the scan, so the verifier reports it as an unexpected entry and its name carries
  // the refusal's words into the error text.
  testing::write_file(source + "/Operation not permitted", "x");
  int queries = 0;
  platform::ScopedScreenLock lock([&]() -> std::optional<bool> { return ++queries == 1; });
  auto r = build(entries);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Operation not permitted"), std::string::npos) << r.error();
  EXPECT_EQ(logged(protected_access::kPauseText), 0u);
  // The failure is not even considered a refusal: the screen state is never asked for.
  EXPECT_EQ(queries, 0);
  expect_nothing_left();
}

TEST_F(ContainerBuild, RefusalWhileTheScreenIsUnlockedFailsWithItsText) {
  make_tree({kKiB});
  testing::FakeTool aa(dir.path(), platform::Tool::Aa, "echo 'src: Permission denied' >&2; exit 1");
  testing::FakeTool log(dir.path(), platform::Tool::Log, "echo '[]'");
  platform::ScopedScreenLock lock([]() -> std::optional<bool> { return false; });
  auto r = build();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with(": AppleArchive (exit status: 1): src: Permission denied\n")) << r.error();
  // One call means no second attempt: with the screen unlocked, waiting would change nothing.
  EXPECT_EQ(aa.calls().size(), 1u);
  expect_nothing_left();
}

#if !defined(__SANITIZE_ADDRESS__)
// The shipped memory limit: 300 MiB give parts of 128, 128 and 44 MiB. A sparse file keeps the
// compression quick.
TEST_F(ContainerBuild, ShippedMemoryLimitCutsThreeHundredMebibytes) {
  make_tree({kKiB});
  const std::string big = source + "/f00";
  // Growing a file with truncate adds a hole instead of written data. The first size is
  // provisional and serves to measure the headers: if they take h bytes, the stream is 299 MiB +
  // h, extra is 1 MiB - h, and the second truncate brings the stream to exactly 300 MiB.
  ASSERT_EQ(::truncate(big.c_str(), 299 * kMiB), 0);
  const uint64_t extra = 300 * kMiB - raw_length(source);
  ASSERT_EQ(::truncate(big.c_str(), 299 * kMiB + extra), 0);
  // Overrides only the memory answer; writer seams would replace the limits this test is about.
  ram_parts::ScopedReadyOverride ready(true);
  ASSERT_EQ(outcome(build()), "ok");
  EXPECT_EQ(raw_sizes(index_of(destination)), (std::vector<uint64_t>{128 * kMiB, 128 * kMiB, 44 * kMiB}));
}
#endif

}  // namespace
}  // namespace tessary::segmented
