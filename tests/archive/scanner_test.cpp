// The tree scanner: exact records of every kind, refusals, re-reads of changing entries, progress,
// the socket report, and a walk that cannot be led out of the tree.
#include "archive/scanner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "common/sha256.h"
#include "platform/acl.h"
#include "platform/file_flags.h"
#include "platform/mounts.h"
#include "platform/xattr.h"
#include "services/backup_progress.h"
#include "services/protected_tree.h"
#include "services/throttle.h"
#include "services/work_progress.h"
#include "support/as_nobody.h"
#include "support/fake_clock.h"
#include "support/recording_sink.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace tessary::backup {
namespace {

using testing::make_socket;
using testing::TempDir;
using testing::write_file;

// The named user needs a real ACL, yet the mode stays 0640: rw- for the owner, the mask r-- in the
// group bits and --- for others. Applying this to a file of mode 0640 therefore leaves its
// permission bits as they were.
const std::string kNamedAcl = "user::rw-\nuser:1234:r--\ngroup::r--\nmask::r--\nother::---\n";

void set_mtime(const std::string& path, int64_t sec, long nsec) {
  timespec t[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  // AT_SYMLINK_NOFOLLOW stamps a link itself. Without it the time would go to the link's target
  // and the link would keep its creation time.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct stat lstat_of(const std::string& path) {
  // Zeroed first, because a failing lstat is recorded without ending the test and the struct is
  // still returned.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The metadata part of a record as the system reports it now.
ManifestEntry from_stat(const std::string& p, const std::string& full) {
  struct stat st = lstat_of(full);
  // Kind, size, digest, link target, flags, ACL and attributes stay at their defaults; the caller
  // fills in what applies to the entry.
  ManifestEntry e;
  e.p = p;
  e.mode = st.st_mode;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  e.m = st.st_mtim.tv_sec;
  e.mn = st.st_mtim.tv_nsec;
  e.c = st.st_ctim.tv_sec;
  e.cn = st.st_ctim.tv_nsec;
  e.dev = st.st_dev;
  e.ino = st.st_ino;
  return e;
}

// Success becomes the text "ok", so a scan that should have failed shows up as a readable mismatch
// with the expected message.
std::string error_of(const ScanResult& r) {
  return r ? std::string("ok") : r.error().message;
}

ScanResult scan(const std::string& root, std::vector<ScanActivity>* records = nullptr) {
  return scan_with_activity(root, [&](const ScanActivity& a) {
    // The records are copied in the order they arrive, so a test can examine them after the scan
    // has ended. Without a list they are dropped.
    if (records) records->push_back(a);
  });
}

TEST(Scanner, ManyEntriesComeOutInByteOrderEachWithItsOwnRecord) {
  TempDir dir;
  const std::string root = dir / "root";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  std::map<std::string, std::string> contents;  // path -> data
  for (int d = 0; d < 4; ++d) {
    // Folders are made from d3 down to d0, the reverse of the order in which they must come out.
    const std::string folder = fmt::format("d{}", 3 - d);
    ASSERT_EQ(::mkdir((root + "/" + folder).c_str(), 0755), 0);
    for (int i = 0; i < 150; ++i) {
      // 97 and 150 share no factor, so each number from 0 to 149 comes up once, in scrambled
      // order: i = 1 gives 97, i = 2 gives 194 % 150 = 44. Creation order thus cannot pass for
      // sorted order.
      const std::string p = fmt::format("{}/{}", folder, (i * 97) % 150);
      // The content begins with the file's own path, so no two files share a digest and a record
      // that carries another file's data is caught. The tail of 0 to 6 bytes varies the size.
      contents[p] = p + std::string(size_t(i % 7), 'x');
      write_file(root + "/" + p, contents[p]);
    }
  }
  auto r = scan(root);
  ASSERT_TRUE(r) << r.error().message;
  // The root, four folders and 600 files.
  ASSERT_EQ(r->size(), 1 + 4 + contents.size());
  EXPECT_TRUE(std::is_sorted(r->begin(), r->end(), [](const auto& a, const auto& b) { return a.p < b.p; }));
  for (const auto& e : *r) {
    if (e.kind != "file") continue;
    ASSERT_TRUE(contents.contains(e.p)) << e.p;
    EXPECT_EQ(e.hash, sha256_hex(contents[e.p])) << e.p;
    EXPECT_EQ(e.s, contents[e.p].size()) << e.p;
  }
}

TEST(Scanner, FixtureTreeGivesExactRecordsInByteOrder) {
  TempDir dir;
  const std::string root = dir / "root";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/a").c_str(), 0750), 0);
  write_file(root + "/a.txt", "hello");
  ASSERT_EQ(::chmod((root + "/a.txt").c_str(), 0640), 0);
  ASSERT_TRUE(platform::set_xattr(root + "/a.txt", "color", "blue"));
  ASSERT_TRUE(platform::set_xattr(root + "/a.txt", "com.apple.ResourceFork", "fork bytes"));
  ASSERT_TRUE(platform::apply_acl_text(root + "/a.txt", kNamedAcl));
  ASSERT_TRUE(platform::set_xattr(root + "/a", "note", "x"));
  write_file(root + "/hl", "same");
  ASSERT_EQ(::link((root + "/hl").c_str(), (root + "/a/b").c_str()), 0);
  write_file(root + "/a0", "");
  write_file(root + "/B", "upper");
  write_file(root + "/nodump", "n");
  ASSERT_TRUE(platform::write_flags(root + "/nodump", platform::kUfNodump));
  ASSERT_EQ(::symlink("a/b", (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("a", (root + "/dirlink").c_str()), 0);
  set_mtime(root + "/a.txt", 1700000000, 123456789);
  set_mtime(root + "/link", 1600000000, 5);
  // Has to follow the link() into a above, since adding an entry to a folder resets the folder's
  // modification time.
  set_mtime(root + "/a", 1650000000, 999999999);

  std::vector<ScanActivity> records;
  auto r = scan(root, &records);
  ASSERT_TRUE(r) << r.error().message;

  std::vector<ManifestEntry> want;
  // The returned reference is valid until the next add, because growing the vector may move its
  // elements. Each caller is done with it before adding again.
  auto add = [&](const std::string& p, const std::string& kind) -> ManifestEntry& {
    ManifestEntry& e = want.emplace_back(from_stat(p, p.empty() ? root : root + "/" + p));
    e.kind = kind;
    return e;
  };
  // Listed in the byte order the scan must produce. B (0x42) precedes a (0x61), and a.txt, a/b, a0
  // follow from '.' (0x2e), '/' (0x2f) and '0' (0x30). A folder's contents therefore need not come
  // directly after the folder: a.txt stands between a and a/b.
  add("", "dir");
  add("B", "file").hash = sha256_hex("upper");
  add("a", "dir").xattrs = {{"note", sha256_hex("x")}};
  {
    ManifestEntry& e = add("a.txt", "file");
    e.hash = sha256_hex("hello");
    e.xattrs = {{"color", sha256_hex("blue")}, {"com.apple.ResourceFork", sha256_hex("fork bytes")}};
    e.acl = kNamedAcl;
  }
  add("a/b", "file").hash = sha256_hex("same");
  add("a0", "file").hash = sha256_hex("");
  add("dirlink", "link").link = std::vector<uint8_t>{'a'};
  add("hl", "file").hash = sha256_hex("same");
  add("link", "link").link = std::vector<uint8_t>{'a', '/', 'b'};
  add("nodump", "file").hash = sha256_hex("n");
  want.back().flags = platform::kUfNodump;
  // Folders and links keep the default size, although lstat reports a size for them too.
  for (auto& e : want)
    if (e.kind == "file") e.s = static_cast<uint64_t>(lstat_of(root + "/" + e.p).st_size);

  ASSERT_EQ(r->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(to_json((*r)[i]), to_json(want[i]));

  // Values set above, so the comparison with the system's view cannot hide a wrong field.
  const ManifestEntry& a_txt = (*r)[3];
  // Positions follow the list above: 2 is a, 3 is a.txt, 4 is a/b, 7 is hl and 8 is link.
  EXPECT_EQ(a_txt.mode, 0100640u);
  EXPECT_EQ(a_txt.m, 1700000000);
  EXPECT_EQ(a_txt.mn, 123456789);
  EXPECT_EQ(a_txt.s, 5u);
  EXPECT_EQ((*r)[8].mn, 5);
  EXPECT_EQ((*r)[2].mode, 040750u);
  EXPECT_EQ((*r)[2].mn, 999999999);
  EXPECT_EQ((*r)[4].ino, (*r)[7].ino);  // hard links: same inode, each with its own digest
  EXPECT_EQ((*r)[4].dev, (*r)[7].dev);

  // Progress: forced first and last records, every entry counted once, content bytes summed.
  ASSERT_GE(records.size(), 2u);
  EXPECT_TRUE(records.front().force);
  EXPECT_EQ(records.front().path, root);
  EXPECT_EQ(records.front().entries, 0u);
  EXPECT_TRUE(records.back().force);
  EXPECT_EQ(records.back().entries, want.size());
  // Hard-linked content counts under each of its names: hello 5, a/b 4, hl 4, upper 5 and nodump 1
  // make 19. The empty a0 adds nothing, and the bytes of attributes are not included.
  EXPECT_EQ(records.back().bytes, 5u + 4 + 4 + 5 + 1);
  for (size_t i = 1; i + 1 < records.size(); ++i) EXPECT_FALSE(records[i].force);
}

TEST(Scanner, RootKinds) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0700), 0);
  auto empty = scan(dir / "empty");
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 1u);
  // The root's own record has an empty path whatever its kind; the file root below gets the same.
  EXPECT_EQ((*empty)[0].p, "");
  EXPECT_EQ((*empty)[0].kind, "dir");
  EXPECT_EQ((*empty)[0].s, 0u);
  EXPECT_EQ((*empty)[0].hash, "");
  EXPECT_EQ((*empty)[0].link, std::nullopt);

  write_file(dir / "file", "content");
  auto file = scan(dir / "file");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 1u);
  EXPECT_EQ((*file)[0].p, "");
  EXPECT_EQ((*file)[0].kind, "file");
  EXPECT_EQ((*file)[0].hash, sha256_hex("content"));

  // A root that is a link to a folder is that link; the folder behind it is not walked.
  write_file(dir / "target/inner", "x");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "rootlink").c_str()), 0);
  auto link = scan(dir / "rootlink");
  ASSERT_TRUE(link);
  ASSERT_EQ(link->size(), 1u);
  EXPECT_EQ((*link)[0].kind, "link");
  const std::string target = dir / "target";
  // The target is compared byte for byte with what was given to symlink(), here an absolute path.
  EXPECT_EQ((*link)[0].link, std::vector<uint8_t>(target.begin(), target.end()));

  // A trailing slash or a "." does not change what is recorded; through a link it is the folder behind it.
  for (const std::string& root : {dir.path() + "/target/", dir.path() + "/target/.",
                                  dir.path() + "/rootlink/", dir.path() + "/rootlink/."}) {
    auto slash = scan(root);
    ASSERT_TRUE(slash) << root;
    ASSERT_EQ(slash->size(), 2u) << root;
    EXPECT_EQ((*slash)[0].kind, "dir") << root;
    // The slash or dot at the end of the root must not leak into the paths of the entries below
    // it.
    EXPECT_EQ((*slash)[1].p, "inner") << root;
  }

  // The first path is the root of the scan, the second the entry that failed. Here they are the
  // same; PermissionRefusals has a case where they differ.
  EXPECT_EQ(error_of(scan(dir / "missing")), dir / "missing" + ": IO error for operation on " +
                                                 (dir / "missing") +
                                                 ": No such file or directory (os error 2)");
}

// Each of these entries makes the whole scan fail, even when the tree also holds a readable file,
// so the caller gets an error in place of a partial list.
TEST(Scanner, RefusedEntries) {
  TempDir dir;
  const std::string fifo_tree = dir / "fifo_tree";
  write_file(fifo_tree + "/ok", "x");
  ASSERT_EQ(::mkfifo((fifo_tree + "/pipe").c_str(), 0600), 0);
  const std::string special =
      ": Nicht unterstützte Spezialdatei (z. B. FIFO/Gerätedatei). Quelle vor dem Backup "
      "bereinigen oder enger auswählen.";
  EXPECT_EQ(error_of(scan(fifo_tree)), fifo_tree + "/pipe" + special);
  EXPECT_EQ(error_of(scan(fifo_tree + "/pipe")), fifo_tree + "/pipe" + special);

  const std::string sock = dir / "s.sock";
  make_socket(sock);
  // A socket is refused when it is itself the selected path. Inside a tree it is skipped and
  // reported, as the next test checks.
  EXPECT_EQ(error_of(scan(sock)), sock +
                                      ": Der ausgewählte Pfad ist ein Laufzeit-Socket und enthält keine "
                                      "sicherbaren Dateidaten. Bitte den übergeordneten Ordner auswählen.");

  const std::string bad_name = dir / "names";
  write_file(bad_name + "/ok\xff" + "name", "x");
  // The byte ff cannot occur in UTF-8. The message shows U+FFFD (ef bf bd) in its place, so the
  // error text itself remains valid UTF-8.
  EXPECT_EQ(error_of(scan(bad_name)), bad_name + "/ok\xEF\xBF\xBDname: Dateiname ist kein gültiges UTF-8");

  const std::string bad_attr = dir / "attr";
  write_file(bad_attr, "x");
  ASSERT_EQ(::setxattr(bad_attr.c_str(), "user.bad\xff", "v", 1, 0), 0);
  // Unlike the errors above, this one carries no path.
  EXPECT_EQ(error_of(scan(bad_attr)), "Invalid xattr name");
}

TEST(Scanner, SocketsInsideTheTreeAreSkippedCountedAndReported) {
  TempDir dir;
  const std::string root = dir / "root";
  write_file(root + "/f", "x");
  make_socket(root + "/run.sock");
  std::vector<ScanActivity> records;
  auto r = scan(root, &records);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 2u);  // the root and f
  int socket_records = 0;
  for (const auto& a : records)
    if (a.socket) {
      ++socket_records;
      EXPECT_EQ(a.path, root + "/run.sock");
    }
  EXPECT_EQ(socket_records, 1);
  // The root, f and the socket: a skipped socket counts as an entry in the progress although it
  // gets no record.
  EXPECT_EQ(records.back().entries, 3u);
}

TEST(Scanner, SocketReportBytes) {
  const std::string reason =
      "  \"reason\": \"Unix runtime sockets contain no restorable file data and are recreated by their "
      "applications.\",\n  \"schema_version\": 1,\n";
  // An empty set is written as [] on the same line, and the text ends at the brace without a
  // newline.
  EXPECT_EQ(socket_report_json({}).value(), "{\n" + reason + "  \"skipped_unix_sockets\": []\n}");
  // Plain byte order would put /a-b/s first, since '-' (0x2d) is below '/' (0x2f). The report
  // compares component by component instead, so a comes before a-b. The invalid byte in the last
  // path is replaced by U+FFFD.
  SocketSet set{"/a-b/s", "/a/b/s", "/x/\xff.sock"};
  EXPECT_EQ(socket_report_json(set).value(), "{\n" + reason +
                                                 "  \"skipped_unix_sockets\": [\n"
                                                 "    \"/a/b/s\",\n"
                                                 "    \"/a-b/s\",\n"
                                                 "    \"/x/\xEF\xBF\xBD.sock\"\n"
                                                 "  ]\n}");
}

TEST(Scanner, SocketReportFileAndLogLines) {
  TempDir dir;
  const std::string root = dir / "src";
  write_file(root + "/f", "x");
  make_socket(root + "/one.sock");
  const std::string out = dir / "data";
  ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);

  // Without a reporter the report is not written.
  ASSERT_TRUE(write_socket_report(out));
  // The call above reports success even though it wrote nothing, so the absence of the file has to
  // be checked separately.
  EXPECT_NE(::access((out + "/skipped-runtime-sockets.json").c_str(), F_OK), 0);

  auto window = testing::make_recording_sink();
  {
    // Both scans and the report run under this one reporter. That is how the socket met in both
    // phases ends up with a single log line and a count of 1.
    auto progress = BackupProgress::attach(window);
    ASSERT_TRUE(snapshot_with_phase(root, "Quelldateien lesen und prüfen"));
    ASSERT_TRUE(snapshot_with_phase(root, "Quelländerungen prüfen"));  // the same socket again
    ASSERT_TRUE(write_socket_report(out));
  }
  EXPECT_EQ(testing::read_file(out + "/skipped-runtime-sockets.json"),
            socket_report_json({root + "/one.sock"}).value());
  auto logs = window->texts("backup-log");
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "Laufzeit-Socket übersprungen (keine Dateidaten): " + root + "/one.sock"),
            1);
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "1 Laufzeit-Sockets übersprungen; vollständige Liste: skipped-runtime-sockets.json"),
            1);
  bool phase_shown = false;
  // The phase line names the source by its last component, src, not by its full path.
  for (const auto& l : logs) phase_shown |= l.starts_with("Quelldateien lesen und prüfen: src · ");
  EXPECT_TRUE(phase_shown);

  // A backup that skipped nothing still gets its report, and no count line.
  auto quiet = testing::make_recording_sink();
  {
    auto progress = BackupProgress::attach(quiet);
    ASSERT_TRUE(write_socket_report(out));
  }
  // The new reporter starts without sockets, so the file left by the first run is overwritten with
  // an empty list.
  EXPECT_EQ(testing::read_file(out + "/skipped-runtime-sockets.json"), socket_report_json({}).value());
  for (const auto& l : quiet->texts("backup-log")) EXPECT_EQ(l.find("Laufzeit-Sockets"), std::string::npos);
}

// The log lines of a scan in the phase, without the figures that depend on time.
std::vector<std::string> timeless(const std::vector<std::string>& logs) {
  std::vector<std::string> out;
  for (std::string l : logs) {
    // Removes the four characters before the unit and keeps the unit: "12.3 min" becomes " min".
    // This relies on at least four characters standing before it.
    if (auto at = l.find(" min"); at != std::string::npos) l.erase(at - 4, 4);
    // Removes everything from the last separator before the rate up to its unit, which stays: "5
    // MiB · 80 MiB/s" becomes "5 MiB MiB/s". Both sides of a comparison go through the same cut,
    // so the odd remainder does no harm.
    if (auto at = l.find(" MiB/s"); at != std::string::npos)
      l.erase(l.rfind(" · ", at), at - l.rfind(" · ", at));
    out.push_back(std::move(l));
  }
  return out;
}

TEST(ScanAhead, HandsOverTheScanAndItsReportsOnTheCallersThread) {
  TempDir dir;
  const std::string root = dir / "src";
  for (int i = 0; i < 50; ++i) write_file(fmt::format("{}/d{}/f{:02}", root, i % 5, i), std::string(i, 'x'));
  make_socket(root + "/d1/run.sock");
  const std::string data = dir / "data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);

  struct Seen {
    ScanResult result;
    std::vector<std::string> logs;
    std::string socket_report;
  };
  // Runs one scan with a sink and a reporter of its own, so lines and sockets of one run cannot
  // show up in another. The report file is shared and overwritten, hence it is read back before
  // the next run. The parameter hides the helper scan() above.
  auto seen = [&](const std::function<ScanResult()>& scan) {
    auto window = testing::make_recording_sink();
    Seen s;
    {
      auto progress = BackupProgress::attach(window);
      s.result = scan();
      EXPECT_TRUE(write_socket_report(data));
    }
    s.logs = timeless(window->texts("backup-log"));
    s.socket_report = testing::read_file(data + "/skipped-runtime-sockets.json");
    return s;
  };
  // The reference run, given the same phase text and shown path as the scans ahead below.
  const Seen plain =
      seen([&] { return snapshot_with_phase(root, "Quelldateien lesen und prüfen", "/shown"); });
  ASSERT_TRUE(plain.result) << plain.result.error().message;
  ASSERT_GE(plain.logs.size(), 4u);  // the phase, its first record, the socket, its last record

  // Ahead, again after a failed scan ahead (the flag stays set until the scan ahead has ended, and the
  // scan again ignores it), and again at a second call.
  for (const bool cancelled_ahead : {false, true}) {
    SCOPED_TRACE(cancelled_ahead);
    // Has to be set before ScanAhead is built, so that the scan ahead meets the flag and fails.
    // take() is then forced to scan again.
    if (cancelled_ahead) BACKUP_CANCELLED = true;
    ScanAhead scan(root, "/shown");
    std::optional<IgnoreCancelFlags> ignore;
    // Created after the scan ahead was started: the flag must stop that scan but not the one
    // take() runs in its place.
    if (cancelled_ahead) ignore.emplace();
    // The second call must give the same records, log lines and report as the first, so handing
    // the result over once may not use it up.
    for (int call = 0; call < 2; ++call) {
      SCOPED_TRACE(call);
      const Seen ahead = seen([&] { return scan.take("Quelldateien lesen und prüfen"); });
      ASSERT_TRUE(ahead.result) << ahead.result.error().message;
      EXPECT_EQ(*ahead.result, *plain.result);
      EXPECT_EQ(ahead.logs.front(), plain.logs.front());
      EXPECT_EQ(ahead.logs.back(), plain.logs.back());
      // Index 2 is the socket's line. Counting it exactly once catches a socket reported by both
      // the scan ahead and the scan again. Of the other lines just the first and last are
      // compared.
      EXPECT_EQ(std::count(ahead.logs.begin(), ahead.logs.end(), plain.logs[2]), 1) << plain.logs[2];
      EXPECT_EQ(ahead.socket_report, plain.socket_report);
    }
    // The flag is shared by the whole program; left set, it would also cancel the scans of later
    // passes and tests.
    BACKUP_CANCELLED = false;
  }
}

TEST(ScanAhead, FailuresAndTheSinkAreTheScanAgainsOwn) {
  TempDir dir;
  const std::string root = dir / "src";
  write_file(root + "/a", "alpha");
  write_file(root + "/b/c", "gamma");
  const std::string fifo = dir / "fifo";
  write_file(fifo + "/a", "x");
  ASSERT_EQ(::mkfifo((fifo + "/p").c_str(), 0600), 0);

  // A failure gets the plain scan's text.
  {
    ScanAhead ahead(fifo, std::nullopt);
    EXPECT_EQ(error_of(ahead.take("Quelle")), error_of(scan(fifo)));
  }
  // Into a sink, ahead or again after a failed scan ahead: the same entries, each once.
  const auto plain = scan(root);
  ASSERT_TRUE(plain);
  for (const bool cancelled_ahead : {false, true}) {
    SCOPED_TRACE(cancelled_ahead);
    // Two separate sinks show which scan delivered the entries: the first belongs to the scan
    // ahead, the second to the scan that take() runs after a failure.
    std::vector<ManifestEntry> ahead_entries;
    std::vector<ManifestEntry> again_entries;
    const EntrySink ahead_sink = [&](ManifestEntry&& e) { ahead_entries.push_back(std::move(e)); };
    const EntrySink again_sink = [&](ManifestEntry&& e) { again_entries.push_back(std::move(e)); };
    if (cancelled_ahead) BACKUP_CANCELLED = true;
    ScanAhead ahead(root, std::nullopt, &ahead_sink);
    std::optional<IgnoreCancelFlags> ignore;
    if (cancelled_ahead) ignore.emplace();
    auto r = ahead.take("Quelle", &again_sink);
    BACKUP_CANCELLED = false;
    ASSERT_TRUE(r) << r.error().message;
    // Entries that go to a sink are not returned as well, so success comes with an empty list.
    EXPECT_TRUE(r->empty());
    auto& got = cancelled_ahead ? again_entries : ahead_entries;
    // The sink not in use must have received nothing; otherwise a caller using one destination for
    // both would get entries twice.
    EXPECT_TRUE((cancelled_ahead ? ahead_entries : again_entries).empty());
    // The order of arrival at a sink is not tested here. The plain result is in path order, so
    // sorting makes the two comparable, and a duplicate would still show as a longer list.
    std::sort(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.p < y.p; });
    EXPECT_EQ(got, *plain);
  }
}

// Collects the work-progress lines of the calling thread.
struct Lines {
  // Declared before session, whose initializer reads it. The sink holds its own shared pointer to
  // the list, not a pointer to this struct, so it does not depend on where the struct lives.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  work_progress::Session session =
      work_progress::Session::with_sink([l = lines](const std::string& line, bool log) {
        // Lines not meant for the log are dropped, so any_contains sees logged lines alone.
        if (log) l->push_back(line);
      });
  [[nodiscard]] bool any_contains(const std::string& s) const {
    for (const auto& l : *lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};

// Pauses the walk at the entry record of path, so that helpers read it ahead, when there are helpers.
void pause_at(const ScanActivity& a, const std::string& path) {
  // bytes is the running total of the scan, so zero means that no content has been read yet. The
  // condition on force leaves out the opening and closing records. The 20 ms give helpers a chance
  // to get ahead but do not guarantee it.
  if (a.path == path && a.bytes == 0 && !a.force) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(Scanner, ChangedFileIsReadAgainUpToThreeTimes) {
  for (unsigned helpers : {0u, 3u}) {
    SCOPED_TRACE(helpers);
    ScopedScanHelpers mode(helpers);
    TempDir dir;
    const std::string root = dir / "root";
    const std::string file = root + "/grows";
    write_file(file, "first");

    {
      // Rewritten once, after its first content read.
      Lines lines;
      int rewrites = 0;
      auto r = scan_with_activity(root, [&](const ScanActivity& a) {
        pause_at(a, file);
        // A total above zero on this path means its content has been read, so the rewrite falls
        // between that read and the scan's decision to accept it. The counter limits it to one
        // rewrite, and the second attempt finds the file stable.
        if (a.path == file && a.bytes > 0 && rewrites == 0) {
          ++rewrites;
          write_file(file, "second, longer");
        }
      });
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_EQ(r->size(), 2u);
      EXPECT_EQ((*r)[1].hash, sha256_hex("second, longer"));
      EXPECT_EQ((*r)[1].s, 14u);
      EXPECT_TRUE(lines.any_contains("Datei während des Lesens geändert; erneuter Versuch 2/3: " + file));
      EXPECT_FALSE(lines.any_contains("erneuter Versuch 3/3"));
    }
    {
      // Shortened after every first read, so each attempt ends at once and sees another size.
      Lines lines;
      write_file(file, std::string(10, 'x'));
      size_t size = 10;
      int n = 0;
      std::vector<ScanActivity> records;
      auto r = scan_with_activity(root, [&](const ScanActivity& a) {
        records.push_back(a);
        pause_at(a, file);
        if (a.path == file && a.bytes > 0) {
          ++n;
          // Decremented before use, so the file has 9, 8 and 7 bytes after the three attempts. No
          // attempt finds the size it started with.
          write_file(file, std::string(--size, 'x'));
        }
      });
      EXPECT_EQ(error_of(r), file +
                                 ": Quelle während des Lesens wiederholt geändert (3 Versuche). Schreibende "
                                 "Anwendung schließen und erneut sichern.");
      EXPECT_TRUE(lines.any_contains("erneuter Versuch 2/3: " + file));
      EXPECT_TRUE(lines.any_contains("erneuter Versuch 3/3: " + file));
      // One content record for each attempt: the scan gives up after the third and does not start
      // a fourth.
      EXPECT_EQ(n, 3);
      EXPECT_EQ(records.back().entries, 2u);  // re-reads are not counted as entries
    }
  }
}

// What a scan gives: the records or the error, and every progress record but its time.
struct Observed {
  std::string outcome;
  std::vector<std::string> progress;
};

Observed observe(const std::string& root) {
  Observed o;
  auto r = scan_with_activity(root, [&](const ScanActivity& a) {
    // A pause after the first entries lets the helpers run ahead of the walk.
    if (a.entries == 3 && a.bytes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    o.progress.push_back(fmt::format("{} {} {} {} {}", a.path, a.entries, a.bytes, a.force, a.socket));
  });
  if (!r) {
    // The prefix keeps an error from being mistaken for a list of records when two outcomes are
    // compared.
    o.outcome = "error: " + r.error().message;
  } else {
    for (const auto& e : *r) o.outcome += to_json(e) + "\n";
  }
  return o;
}

// Helpers reading ahead change nothing the walk reports: records, progress, the first error in walk order.
TEST(Scanner, HelpersChangeNoRecordProgressOrError) {
  TempDir dir;
  const std::string mixed = dir / "mixed";
  // Sizes run from 0 bytes at i = 0 to 299 * 37 = 11063, so every file has a size and digest of
  // its own and swapped results would show.
  for (int i = 0; i < 300; ++i)
    write_file(fmt::format("{}/many/f{:03}", mixed, i), std::string(i * 37, 'a' + i % 26));
  write_file(mixed + "/many/sub/deeper/leaf", "leaf");
  // 5 << 19 is 2.5 MiB, which with the 3 extra bytes makes 2621443 bytes.
  write_file(mixed + "/big", std::string((5 << 19) + 3, 'b'));  // two full reads and a short one
  write_file(mixed + "/empty", "");
  write_file(mixed + "/attrs", "with attributes");
  ASSERT_TRUE(platform::set_xattr(mixed + "/attrs", "color", "blue"));
  ASSERT_TRUE(platform::set_xattr(mixed + "/attrs", "com.apple.ResourceFork", "fork"));
  write_file(mixed + "/acl", "with an ACL");
  ASSERT_TRUE(platform::apply_acl_text(mixed + "/acl", kNamedAcl));
  ASSERT_EQ(::link((mixed + "/empty").c_str(), (mixed + "/many/hardlink").c_str()), 0);
  ASSERT_EQ(::symlink("big", (mixed + "/link").c_str()), 0);
  make_socket(mixed + "/many/run.sock");

  const std::string fifo = dir / "fifo";
  for (int i = 0; i < 40; ++i) write_file(fmt::format("{}/f{:02}", fifo, i), "x");
  // Sorts between f20 and f21. Helpers may already have read files beyond it, but the scan must
  // still end at the pipe with the same progress as without helpers.
  ASSERT_EQ(::mkfifo((fifo + "/f20.pipe").c_str(), 0600), 0);

  const std::string locked = dir / "locked";
  // The other user has to be able to pass through the temporary folder to reach the tree.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  for (int i = 0; i < 40; ++i) write_file(fmt::format("{}/f{:02}", locked, i), "x");
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
  // Two unreadable files, of which f17 comes first in the walk. Its error must win even if a
  // helper runs into f30 sooner.
  for (const char* name : {"/f17", "/f30"}) ASSERT_EQ(::chmod((locked + name).c_str(), 0600), 0);

  struct Case {
    std::string root;
    bool as_nobody;
  } cases[] = {{mixed, false}, {fifo, false}, {locked, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    auto run = [&](unsigned helpers) {
      ScopedScanHelpers mode(helpers);
      if (!c.as_nobody) return observe(c.root);
      // The child gives back what it saw as text: outcome, then the progress lines.
      auto text = testing::as_nobody([&] {
        Observed o = observe(c.root);
        // The outcome may itself span many lines, so a control character separates it from the
        // progress.
        std::string out = o.outcome + "\x1f";
        for (const auto& line : o.progress) out += line + "\n";
        return out;
      });
      Observed o;
      if (!text) return o;
      o.outcome = text->substr(0, text->find('\x1f'));
      // The progress comes back as one string, not split into lines. Both runs are packed the same
      // way, so equality still means equal lines.
      o.progress.push_back(text->substr(text->find('\x1f') + 1));
      return o;
    };
    Observed alone = run(0);
    Observed helped = run(4);
    // If the child returned nothing in both runs, two empty results would compare equal; this
    // check rules that out.
    EXPECT_FALSE(alone.outcome.empty());
    EXPECT_EQ(helped.outcome, alone.outcome);
    EXPECT_EQ(helped.progress, alone.progress);
  }
}

// Pages of the file at path that are in memory now.
size_t resident_pages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t length = static_cast<size_t>(st.st_size);
  // Mapping the file does not read it, and the mapping is not touched afterwards, so counting
  // brings in no pages. The file must not be empty, because mmap refuses a length of zero.
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  EXPECT_NE(map, MAP_FAILED) << path;
  // mincore fills one byte per page, a partly used last page included: with pages of 4096 bytes,
  // 9000 bytes need (9000 + 4095) / 4096 = 3.
  std::vector<unsigned char> in((length + page - 1) / page);
  EXPECT_EQ(::mincore(map, length, in.data()), 0);
  ::munmap(map, length);
  // The lowest bit alone tells whether the page is resident; the other bits have no defined
  // meaning.
  return static_cast<size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
}

TEST(Scanner, CachedPagesChangeNoRecordAndGoAsAsked) {
  TempDir dir;
  struct statfs fs {};
  ASSERT_EQ(::statfs(dir.path().c_str(), &fs), 0);
  if (fs.f_type == TMPFS_MAGIC) GTEST_SKIP() << "tmpfs keeps the pages of its files";
  const std::string root = dir / "root";
  struct File {
    std::string path;
    bool small;  // read in one read
  };
  std::vector<File> files;
  for (int i = 0; i < 30; ++i)
    files.push_back({write_file(fmt::format("{}/small/f{:02}", root, i), testing::noise(9000 + i, i)), true});
  // Exactly 1 MiB, the upper edge of what still counts as small.
  files.push_back({write_file(root + "/one-read", testing::noise(1 << 20, 98)), true});
  files.push_back({write_file(root + "/big", testing::noise((3 << 20) + 5, 99)), false});
  files.push_back({write_file(root + "/bigger", testing::noise((9 << 20) + 7, 97)), false});
  for (const auto& f : files) {
    const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::fsync(fd), 0);  // only clean pages can go
    ::close(fd);
  }
  const auto quiet = [](const ScanActivity&) {};
  // The rows state what must remain: Keep leaves the pages of all files, KeepSmall those of files
  // read in one read, and Drop none.
  struct Case {
    CachedPages pages;
    bool small_kept;
    bool large_kept;
  } cases[] = {
      {CachedPages::Keep, true, true},
      {CachedPages::KeepSmall, true, false},
      {CachedPages::Drop, false, false},
  };
  for (unsigned helpers : {0u, 4u}) {
    ScopedScanHelpers mode(helpers);
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} helpers, mode {}", helpers, int(c.pages)));
      auto kept = scan_with_activity(root, quiet);  // reads every page back in
      ASSERT_TRUE(kept) << kept.error().message;
      auto scanned = scan_with_activity(root, quiet, std::nullopt, nullptr, c.pages);
      ASSERT_TRUE(scanned) << scanned.error().message;
      EXPECT_EQ(*scanned, *kept);
      for (const auto& f : files) {
        // Kept pages are checked as more than zero, since the kernel may evict some at any time.
        // Dropped files must have none left.
        const bool kept_here = f.small ? c.small_kept : c.large_kept;
        if (kept_here)
          EXPECT_GT(resident_pages(f.path), 0u) << f.path;
        else
          EXPECT_EQ(resident_pages(f.path), 0u) << f.path;
      }
    }
  }
}

TEST(Scanner, ExtraExcludesVariable) {
  TempDir dir;
  write_file(dir / "root/f", "x");
  struct Case {
    const char* value;
    // Blank, empty and non-UTF-8 values do not stop the scan; a value with readable text in it
    // does, even with spaces around it.
    bool refused;
  } cases[] = {{" \t\n", false}, {"", false}, {"\xff\xfe", false}, {"*.tmp", true}, {" x ", true}};
  for (const auto& c : cases) {
    ::setenv("BACKUP_EXTRA_EXCLUDES", c.value, 1);
    std::vector<ScanActivity> records;
    auto r = scan(dir / "root", &records);
    ::unsetenv("BACKUP_EXTRA_EXCLUDES");
    if (c.refused) {
      EXPECT_EQ(error_of(r),
                "BACKUP_EXTRA_EXCLUDES wird nicht mehr stillschweigend angewandt. Variable entfernen; "
                "alle ausgewählten Daten werden vollständig gesichert.")
          << c.value;
      EXPECT_EQ(records.size(), 1u);  // only the opening record: no entry was read
    } else {
      EXPECT_TRUE(r) << c.value;
    }
  }
}

TEST(Scanner, CancellationBetweenEntries) {
  TempDir dir;
  write_file(dir / "root/a", "x");
  write_file(dir / "root/b", "y");
  auto r = scan_with_activity(dir / "root", [](const ScanActivity& a) {
    // The root counts as the first entry and a as the second, so b is still to come when the flag
    // is set.
    if (a.entries == 2) BACKUP_CANCELLED = true;
  });
  BACKUP_CANCELLED = false;
  EXPECT_EQ(error_of(r), "Backup abgebrochen");

  // The flag for verifying stops a scan as well, with the same text. Set before the start, it
  // prevents even the opening record.
  VERIFY_CANCELLED = true;
  std::vector<ScanActivity> records;
  r = scan(dir / "root", &records);
  VERIFY_CANCELLED = false;
  EXPECT_EQ(error_of(r), "Backup abgebrochen");
  EXPECT_TRUE(records.empty());
}

TEST(Scanner, ThrottledScanTakesBudgetAndStopsOnCancel) {
  TempDir dir;
  write_file(dir / "root/big", std::string(10 << 20, 'b'));  // about 10 s at 1 MB/s unless cancelled
  testing::FakeClock clock;
  // The limit applies to the mount that holds the temporary folder, and stays in force while guard
  // lives.
  auto guard = throttle::activate_mount(platform::mount_id_of(dir.path()).value(), 1, false);
  ASSERT_TRUE(guard) << guard.error();
  clock.advance(std::chrono::seconds(1));  // a full bucket: the folders pass, the file's reads wait
  // Cancelled while the read waits for budget; the wait ends within one slice.
  std::jthread cancel([&] {
    // Waits until the scan is blocked on the clock. Setting the flag earlier could end the scan
    // between two entries, which gives a different message.
    clock.await_waiters(1);
    BACKUP_CANCELLED = true;
    // The fake clock moves only when told to, so without this step the blocked read would not wake
    // up to see the flag.
    clock.advance(std::chrono::milliseconds(50));
  });
  auto r = scan(dir / "root");
  // Joined before the flag is cleared, or the thread could still set it afterwards.
  cancel.join();
  BACKUP_CANCELLED = false;
  // The path in front and the different wording show that the stop came inside the file's read,
  // not between entries as in CancellationBetweenEntries.
  EXPECT_EQ(error_of(r), dir / "root/big" + ": Vorgang abgebrochen");
}

TEST(Scanner, PermissionRefusals) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string root = dir / "root";
  write_file(root + "/secret", "x");
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root + "/secret").c_str(), 0600), 0);
  const std::string hint =
      " Zugriff durch macOS verweigert. Festplattenvollzugriff und Dateirechte für Tessary prüfen; nach "
      "einer "
      "Berechtigungsänderung die App neu starten. Die Datei wurde nicht übersprungen.";
  // Root passes permission checks regardless of mode bits, so the scan has to run as another user
  // to be refused.
  auto text = testing::as_nobody([&] { return error_of(scan(root)); });
  EXPECT_EQ(text, root + "/secret: Datei öffnen: Permission denied (os error 13)." + hint);

  const std::string closed = dir / "closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((closed + "/sub").c_str(), 0), 0);
  text = testing::as_nobody([&] { return error_of(scan(closed)); });
  // For a folder that cannot be opened the scan root comes first and the folder second, and the
  // hint about access rights is absent.
  EXPECT_EQ(text, closed + ": IO error for operation on " + closed + "/sub: Permission denied (os error 13)");
}

TEST(Scanner, FolderSwappedForLinkCannotLeadOutside) {
  TempDir dir;
  const std::string root = dir / "root";
  const std::string outside = dir / "outside";
  write_file(outside + "/stolen", "outside data");
  write_file(root + "/sub/a", "a");
  write_file(root + "/sub/b", "b");
  write_file(root + "/sub/c", "c");

  // Once the walk is inside sub, sub is replaced by a link to the outside folder.
  bool swapped = false;
  auto r = scan_with_activity(root, [&](const ScanActivity& a) {
    // A record from below sub shows that the walk has already entered it, so the swap hits a
    // folder in use.
    if (!swapped && a.path.starts_with(root + "/sub/")) {
      swapped = true;
      ASSERT_EQ(::rename((root + "/sub").c_str(), (dir / "moved").c_str()), 0);
      ASSERT_EQ(::symlink(outside.c_str(), (root + "/sub").c_str()), 0);
    }
  });
  // Without this check a swap that never took place would let the rest pass unnoticed.
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(r) << r.error().message;
  for (const auto& e : *r) {
    EXPECT_EQ(e.p.find("stolen"), std::string::npos);
    // Catches outside data even if it was recorded under one of the expected names.
    EXPECT_NE(e.hash, sha256_hex("outside data"));
  }
  // The rest of the folder was read from the folder the walk had open.
  EXPECT_EQ(r->size(), 5u);
  // c is read after the swap, so its presence shows the walk went on in the moved folder.
  EXPECT_EQ(r->back().p, "sub/c");
}

// 10,000 nested folders "d" with a file at the bottom, scanned with at most 32 descriptors: one open
// folder per level would run out long before the bottom.
TEST(Scanner, TenThousandLevelsDeepWithFewDescriptors) {
  constexpr int kDepth = 10000;
  TempDir dir;
  const std::string root = dir / "deep";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < kDepth && fd >= 0; ++i) {
    // Made relative to the open parent, because the full path grows by two bytes per level to more
    // than 20000, beyond what Linux accepts in one call.
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  int file = ::openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "end", 3), 3);
  ::close(file);
  ::close(fd);

  std::string deepest;
  for (int i = 0; i < kDepth; ++i) deepest += i ? "/d" : "d";
  for (unsigned helpers : {0u, 4u}) {
    SCOPED_TRACE(helpers);
    ScopedScanHelpers mode(helpers);
    ScanResult r;
    {
      rlimit old{};
      ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
      // Lowers the soft limit and keeps the hard one, so the old value can be restored without
      // privileges.
      rlimit low{32, old.rlim_max};
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
      r = scan(root);
      // Restored before the result is checked, so a failing assertion cannot leave the remaining
      // tests with 32 descriptors.
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    }
    ASSERT_TRUE(r) << error_of(r);
    // 10000 folders, the root and the file at the bottom.
    ASSERT_EQ(r->size(), size_t{kDepth} + 2);
    EXPECT_EQ(r->back().p, deepest + "/bottom");
    EXPECT_EQ(r->back().hash, sha256_hex("end"));
    // The root is at index 0 and each level adds one record, so index 10000 is the deepest folder
    // and the file follows it.
    EXPECT_EQ((*r)[kDepth].p, deepest);
  }
  EXPECT_TRUE(remove_protected_tree(root).has_value());
}

}  // namespace
}  // namespace tessary::backup
