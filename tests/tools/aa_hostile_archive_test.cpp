/*
 * Feeds hand-built archive streams to the aa tool and checks its exit status, its one-line error
 * and what is left on disk. The helpers entry and file turn a Fields value into the bytes of one
 * entry, and a stream is such strings joined in archive order. One parameterised suite sends bad
 * streams through extract, list and convert; a second puts a fault among some 250 entries and
 * compares the disk with the entries before it. Other tests cover name escaping, memory limits,
 * and modes and flags.
 */
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "aa_tool.h"
#include "common/json.h"
#include "common/sha256.h"
#include "platform/aa_header.h"
#include "platform/file_flags.h"
#include "platform/pbze.h"
#include "support/as_nobody.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

namespace aa = platform::aa;

// An unset optional leaves its key out of the header, except mode, which has a default. The digest
// settings and dat_size_extra have an effect only when data is set.
struct Fields {
  std::optional<std::string> link{};
  std::optional<std::string> data{};
  std::optional<uint64_t> cluster{};
  std::optional<std::string> sh2_of{};  // digest of this text instead of the data
  uint64_t dat_size_extra = 0;          // announce more data than follows
  bool unknown_blob = false;
  bool no_sh2 = false;
  std::optional<uint32_t> mode{};
  std::optional<uint32_t> flags{};
  std::optional<std::string> acl{};
  std::optional<int64_t> mtime{};
};

// Builds one entry: the header, then the blob payloads back to back. The payloads must follow in
// the order their blob fields were appended, here DAT, ACL, ZZZ, because the header carries only
// their sizes.
std::string entry(const std::string& pat, char type, const Fields& f = {}) {
  aa::Header h;
  EXPECT_TRUE(h.append_uint(aa::key("TYP"), uint64_t(type)).has_value());
  EXPECT_TRUE(h.append_string(aa::key("PAT"), pat).has_value());
  if (f.link) {
    EXPECT_TRUE(h.append_string(aa::key("LNK"), *f.link).has_value());
  }
  if (f.cluster) {
    EXPECT_TRUE(h.append_uint(aa::key("HLC"), *f.cluster).has_value());
  }
  EXPECT_TRUE(h.append_uint(aa::key("MOD"), f.mode.value_or(type == 'D' ? 0755 : 0644)).has_value());
  if (f.flags) {
    EXPECT_TRUE(h.append_uint(aa::key("FLG"), *f.flags).has_value());
  }
  if (f.mtime) {
    EXPECT_TRUE(h.append_timespec(aa::key("MTM"), {*f.mtime, 0}).has_value());
  }
  std::string payload;
  // Data that is set but empty still gets a digest and a DAT size of 0, as an empty file has.
  // Unset data, as for folders and links, gives neither field.
  if (f.data) {
    auto digest = sha256(f.sh2_of.value_or(*f.data));
    if (!f.no_sh2) {
      EXPECT_TRUE(h.append_hash(aa::key("SH2"), aa::HashFunction::Sha256, digest).has_value());
    }
    // Only the announced size grows: for the 10 bytes of "ten bytes!" and an extra of 1000 the
    // header says 1010 while 10 bytes follow.
    EXPECT_TRUE(h.append_blob(aa::key("DAT"), f.data->size() + f.dat_size_extra).has_value());
    payload = *f.data;
  }
  if (f.acl) {
    EXPECT_TRUE(h.append_blob(aa::key("ACL"), f.acl->size()).has_value());
    payload += *f.acl;
  }
  if (f.unknown_blob) {
    EXPECT_TRUE(h.append_blob(aa::key("ZZZ"), 3).has_value());
    payload += "zzz";
  }
  auto bytes = h.encoded();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()) + payload;
}

std::string file(const std::string& pat, const std::string& data, Fields f = {}) {
  f.data = data;
  return entry(pat, 'F', f);
}

// Hidden names count too, and subfolders are not entered. A folder that cannot be opened gives an
// empty set.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* de = ::readdir(d))
      if (std::string n = de->d_name; n != "." && n != "..") out.insert(n);
    ::closedir(d);
  }
  return out;
}

struct Hostile {
  std::string name;
  // The stream, given the folder that must stay untouched.
  std::function<std::string(const std::string& outside)> stream;
  bool list_refuses;  // structural faults; path faults are the application's to judge from the listing
  friend void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }
};

class AaHostileArchive : public ::testing::TestWithParam<Hostile> {};

TEST_P(AaHostileArchive, IsRefusedAndNothingLandsOutside) {
  TempDir base;
  // The two folders are siblings so that an escape shows up in base: a/../../escape leaves a, then
  // dest, and would land as a third name beside them.
  const std::string dest = base / "dest", outside = base / "outside";
  ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  const std::string stream = GetParam().stream(outside);

  const ToolRun x = run_aa(extract_args(dest), stream);
  EXPECT_NE(x.status, 0);
  EXPECT_FALSE(x.err.empty());
  // The first newline must also be the last character. For an empty string npos equals size() - 1,
  // so the check for non-empty text above is needed as well.
  EXPECT_EQ(x.err.find('\n'), x.err.size() - 1) << "one line: " << x.err;
  EXPECT_EQ(names_in(base.path()), (std::set<std::string>{"dest", "outside"}));
  EXPECT_TRUE(names_in(outside).empty());

  const ToolRun l = run_aa(kListArgs, stream);
  const ToolRun c = run_aa(convert_args("raw"), stream);
  // List and convert judge the framing of the stream, so a path, digest or entry type that extract
  // turns down still passes through them.
  if (GetParam().list_refuses) {
    EXPECT_NE(l.status, 0);
    EXPECT_FALSE(l.err.empty());
    EXPECT_FALSE(json::parse(l.out)) << "a damaged stream never lists as a whole array";
    EXPECT_NE(c.status, 0) << "convert passes a damaged stream on";
    EXPECT_EQ(c.err.find('\n'), c.err.size() - 1) << "one line: " << c.err;
  } else {
    EXPECT_TRUE(l.ok()) << l.err;
    EXPECT_TRUE(c.ok()) << c.err;
    EXPECT_EQ(c.out, stream) << "convert to raw keeps a raw stream as it is";
  }
}

// An ACL of many entries, each a line.
std::string long_acl(size_t lines) {
  // These four lines come on top of the count: long_acl(80000) has 80,004 lines, with user IDs
  // from 1000 to 80999.
  std::string t = "user::rw-\ngroup::r--\nmask::r--\nother::---\n";
  for (size_t i = 0; i < lines; ++i) t += fmt::format("user:{}:r--\n", 1000 + i);
  return t;
}

// The cases below cut or extend this stream, and ValidStreamExtracts shows that it is accepted as
// it stands.
const std::string kValid = entry("d", 'D') + file("d/f", "content");

// The last value of each case is list_refuses. Truncated sets it, as it drops the final t of
// "content" while DAT still says 7 bytes. WrongDigest does not, as its framing is whole and only
// the digest, taken from "other", fails to match "data". Case names must be unique and plain
// letters or digits, since they become part of the test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, AaHostileArchive,
    ::testing::Values(
        Hostile{"ParentComponent", [](auto&) { return entry("a", 'D') + file("a/../../escape", "x"); },
                false},
        Hostile{"AbsolutePath", [](auto& out) { return file(out + "/abs", "x"); }, false},
        Hostile{"EmptyComponent", [](auto&) { return entry("a", 'D') + file("a//b", "x"); }, false},
        Hostile{"DotComponent", [](auto&) { return entry("a", 'D') + file("a/./b", "x"); }, false},
        Hostile{"TrailingSlash", [](auto&) { return entry("a/", 'D'); }, false},
        Hostile{"NulInPath", [](auto&) { return file(std::string("a\0b", 3), "x"); }, false},
        Hostile{"FileThroughLink",
                [](auto& out) { return entry("l", 'L', {.link = out}) + file("l/planted", "x"); }, false},
        Hostile{"FolderThroughLink",
                [](auto& out) { return entry("l", 'L', {.link = out}) + entry("l/sub", 'D'); }, false},
        Hostile{"EntryUnderAFile", [](auto&) { return file("f", "x") + file("f/y", "x"); }, false},
        Hostile{"MissingParent", [](auto&) { return file("nodir/y", "x"); }, false},
        Hostile{"DuplicateFile", [](auto&) { return file("a", "1") + file("a", "2"); }, false},
        Hostile{"DuplicateFolder", [](auto&) { return entry("a", 'D') + entry("a", 'D'); }, false},
        Hostile{"WrongDigest", [](auto&) { return file("a", "data", {.sh2_of = "other"}); }, false},
        Hostile{"Fifo", [](auto&) { return entry("p", 'P'); }, false},
        Hostile{"ConflictingHardLink",
                [](auto&) { return file("a", "one", {.cluster = 7}) + file("b", "two", {.cluster = 7}); },
                false},
        Hostile{"HardLinkWithOtherData",
                [](auto&) {
                  // Both contents are three bytes long and carry no digest, so only comparing the
                  // data itself can tell them apart. In the case above the digests already differ.
                  return file("a", "one", {.cluster = 7, .no_sh2 = true}) +
                         file("b", "two", {.cluster = 7, .no_sh2 = true});
                },
                false},
        Hostile{"AclOfTooManyEntries", [](auto&) { return file("a", "x", {.acl = long_acl(80000)}); }, false},
        Hostile{"HeaderPastTheEnd", [](auto&) { return kValid + kValid.substr(0, 20); }, true},
        Hostile{"DataPastTheEnd", [](auto&) { return file("a", "ten bytes!", {.dat_size_extra = 1000}); },
                true},
        Hostile{"Truncated", [](auto&) { return kValid.substr(0, kValid.size() - 1); }, true},
        Hostile{"TrailingBytes", [](auto&) { return kValid + "junk"; }, true},
        Hostile{"TrailingShortHeader", [](auto&) { return kValid + "AA01"; }, true},
        Hostile{"UnknownBlob", [](auto&) { return file("a", "x", {.unknown_blob = true}); }, true},
        Hostile{"NotAnArchive", [](auto&) { return std::string("ustar and other things"); }, true},
        Hostile{"MagicThenJunk", [](auto&) { return std::string("AA01 and other things"); }, true}),
    [](const auto& info) { return info.param.name; });

TEST(AaHostileArchive, ListingEscapesNames) {
  // Written out without escaping, this name would end the PAT string early and add a second TYP of
  // D, so the file could list as a folder.
  const std::string name = "x\",\"TYP\":\"D";
  const ToolRun l = run_aa(kListArgs, file(name, "x"));
  ASSERT_TRUE(l.ok()) << l.err;
  const Json list = Json::parse(l.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["PAT"], name);
  EXPECT_EQ(list[0]["TYP"], "F");
  EXPECT_EQ(list[0].size(), 4u) << l.out;  // PAT, TYP, DAT, SH2
}

// A chain of 250 folders of 250-byte names, then files with paths of about 62 KiB inside it, compressed.
std::string path_bomb(size_t files) {
  std::string raw, pat;
  // Each name has 250 bytes, within the 255 that Linux allows for one name. The full path reaches
  // 250 * 250 bytes plus 249 slashes, 62,749 in all, far over the 4096 bytes a single system call
  // takes, so extraction cannot hand over a whole path at once.
  for (int i = 0; i < 250; ++i) {
    pat += (i ? "/" : "") + std::string(249, 'd') + char('a' + i % 26);
    raw += entry(pat, 'D');
  }
  for (size_t i = 0; i < files; ++i) raw += file(fmt::format("{}/f{}", pat, i), "");
  auto packed =
      platform::pbze::compress({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()}, 1 << 20, 2);
  EXPECT_TRUE(packed.has_value());
  return packed ? std::string(packed->begin(), packed->end()) : std::string();
}

// Runs aa under GNU time, which reports the peak resident memory of aa alone (in KiB).
ToolRun run_measured(const std::vector<std::string>& args, const std::string& input, long& peak_kib) {
  TempDir dir;
  const std::string report = dir / "peak";
  // The report goes to its own file, so r.err holds what aa printed without the measurement mixed
  // in. GNU time passes on the exit status of aa.
  std::vector<std::string> all{"-f", "%M", "-o", report, aa_path()};
  all.insert(all.end(), args.begin(), args.end());
  ToolRun r = run_program("/usr/bin/time", all, input);
  // A report that does not start with a number gives 0 here, which is why the callers also expect
  // a peak above 0.
  peak_kib = std::atol(read_file(report).c_str());
  return r;
}

TEST(AaHostileArchive, PathBombKeepsMemoryBounded) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP()
      << "the sanitizer's shadow and quarantine inflate peak memory; the bound is the normal build's";
#endif
  // 250 MB of raw entries: holding every path, or the listing, would pass the bound many times over.
  const std::string bomb = path_bomb(4000);
  const long bound_kib = 128 << 10;
  long peak = 0;
  const ToolRun l = run_measured(kListArgs, bomb, peak);
  ASSERT_TRUE(l.ok()) << l.err;
  // Shows that the paths were listed in full: 4000 files give about 251 MB of path text and the
  // folders some 8 MB more, against the 251.7 MB that 240 MiB comes to.
  EXPECT_GT(l.out.size(), size_t(240) << 20);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, bound_kib) << "aa list";
  TempDir dest;
  const ToolRun x = run_measured(extract_args(dest.path()), bomb, peak);
  ASSERT_TRUE(x.ok()) << x.err;
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, bound_kib) << "aa extract";
}

TEST(AaHostileArchive, OutOfMemoryIsOneLineNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP()
      << "the sanitizer reserves more address space than the limit allows; this is the normal build's";
#endif
  // A compressed block that claims 256 MiB of raw bytes, under a 200 MB address-space limit.
  std::string huge = "pbze";
  // Appends eight bytes, highest first: 256u << 20 is 0x10000000 and becomes 00 00 00 00 10 00 00
  // 00.
  auto be64 = [&](uint64_t v) {
    for (int i = 7; i >= 0; --i) huge += char(v >> (8 * i));
  };
  be64(256u << 20);
  be64(256u << 20);
  be64(16);
  huge += std::string(16, 'x');
  // ulimit -v counts in KiB, so the limit is 204.8 MB, less than the 268.4 MB the block claims.
  // The arguments after the script become $0 and $@, here the path of aa and its own arguments.
  // exec puts aa in place of the shell, so the exit status is that of aa.
  const std::vector<std::string> limited{"-c", "ulimit -v 200000 && exec \"$0\" \"$@\"", aa_path()};
  for (const auto& verb : {kListArgs, convert_args("raw")}) {
    std::vector<std::string> args = limited;
    args.insert(args.end(), verb.begin(), verb.end());
    const ToolRun r = run_program("/bin/sh", args, huge);
    // An allocation failure that nothing catches would end the process by a signal, not with
    // status 1 and a message.
    EXPECT_EQ(r.status, 1) << verb[0] << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("aa: ")) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  // The streamed listing of the path bomb fits in the limit.
  std::vector<std::string> args = limited;
  args.insert(args.end(), kListArgs.begin(), kListArgs.end());
  const ToolRun l = run_program("/bin/sh", args, path_bomb(2000));
  EXPECT_TRUE(l.ok()) << l.status << " " << l.err;
}

// Extracts three times: as root, as an ordinary user with flags, and as that user with the stream
// root had. The test itself has to run as root, since it gives folders to kNobody.
TEST(AaHostileArchive, ModesAndFlagsAsTheOwnerSetsThem) {
  // Root gets no set-user-ID or set-group-ID bit, since the owners are not restored.
  TempDir dest;
  const std::string stream =
      file("s", "x", {.mode = 04755}) + file("g", "x", {.mode = 02755}) + entry("d", 'D', {.mode = 02775});
  const ToolRun x = run_aa(extract_args(dest.path()), stream);
  ASSERT_TRUE(x.ok()) << x.err;
  for (auto [name, mode] : {std::pair{"s", 0755}, {"g", 0755}, {"d", 0775}}) {
    struct stat st {};
    ASSERT_EQ(::lstat((dest / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, unsigned(mode)) << name;
  }
  // A user restores a file of mode 0200 or 0 with the nodump flag.
  TempDir base;
  ASSERT_EQ(::chmod(base.path().c_str(), 0777), 0);
  const std::string out = base / "out";
  ASSERT_EQ(::mkdir(out.c_str(), 0777), 0);
  ASSERT_EQ(::chown(out.c_str(), kNobody, kNobody), 0);
  if (auto probe = platform::write_flags(out, platform::kUfNodump); !probe) GTEST_SKIP() << "no flags here";
  // Takes the probe's flag off again. Some file systems pass a folder's flags on to new files, and
  // a flag found on w or n has to come from the archive.
  ASSERT_TRUE(platform::write_flags(out, 0).has_value());
  // Once mode 0200 is set, the owner can no longer open the file for reading, and with mode 0 not
  // at all. So the flag has to go on before the mode or through a descriptor that is still open.
  // Root is not held back by modes, hence the ordinary user.
  const std::string owned = file("w", "secret", {.mode = 0200, .flags = platform::kUfNodump}) +
                            file("n", "", {.mode = 0, .flags = platform::kUfNodump});
  auto r = as_nobody([&] {
    const ToolRun run = run_aa(extract_args(out), owned);
    return run.ok() ? std::string("ok") : run.err;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "ok");
  for (auto [name, mode] : {std::pair{"w", 0200}, {"n", 0}}) {
    struct stat st {};
    ASSERT_EQ(::lstat((out + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, unsigned(mode)) << name;
    EXPECT_EQ(platform::read_flags(out + "/" + name).value_or(99), platform::kUfNodump) << name;
  }
  // Any other user owns what they extract, so the bits stay theirs (a setgid folder of a shared project).
  const std::string ids = base / "ids";
  ASSERT_EQ(::mkdir(ids.c_str(), 0777), 0);
  ASSERT_EQ(::chown(ids.c_str(), kNobody, kNobody), 0);
  auto kept = as_nobody([&] {
    const ToolRun run = run_aa(extract_args(ids), stream);
    return run.ok() ? std::string("ok") : run.err;
  });
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, "ok");
  for (auto [name, mode] : {std::pair{"s", 04755}, {"g", 02755}, {"d", 02775}}) {
    struct stat st {};
    ASSERT_EQ(::lstat((ids + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, unsigned(mode)) << name;
  }
}

TEST(AaHostileArchive, ValidStreamExtracts) {
  TempDir dest;
  const ToolRun x = run_aa(extract_args(dest.path()), kValid);
  ASSERT_TRUE(x.ok()) << x.err;
  EXPECT_EQ(read_file(dest / "d/f"), "content");
}

// Many small files in nested folders, with faults among them: the first fault in stream order is the one
// reported, every entry before it is complete, and nothing after it is left.
enum class Fault { None, Digest, Clash, Duplicate, Truncated };
struct Midway {
  std::string name;
  Fault fault;
  size_t at;  // the entry the fault is on (or put before)
  friend void PrintTo(const Midway& m, std::ostream* os) { *os << m.name; }
};

class AaManySmallFiles : public ::testing::TestWithParam<Midway> {};

TEST_P(AaManySmallFiles, FirstFaultInStreamOrderWinsAndNothingAfterItStays) {
  struct Item {
    std::string pat;
    bool folder;
    std::string data;
    Fields f{};
  };
  // Index 0 is t, then each of six rounds adds two folders and 40 files, 253 items in all. The
  // index sets a file's size, letter and mtime, so files that get mixed up show.
  std::vector<Item> items{{"t", true, ""}};
  for (int d = 0; d < 6; ++d) {
    items.push_back({fmt::format("t/f{}", d), true, ""});
    items.push_back({fmt::format("t/f{}/g", d), true, ""});
    for (int i = 0; i < 40; ++i) {
      // Item 3, the first file, gets 512 + 2991 = 3503 bytes of the letter d. Sizes run from 512
      // to 6511 before any hole is added.
      std::string data(512 + (items.size() * 997) % 6000, char('a' + items.size() % 26));
      if (items.size() % 7 == 0) data = std::string(8192, '\0') + data;  // a hole first
      items.push_back({fmt::format("t/f{}{}/n{:02}", d, i % 2 ? "/g" : "", i), false, data});
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    // The top folder gets no write bit, which would shut an ordinary user out if it were set
    // before the contents are in place. Folder mtimes need the same order, since making an entry
    // in a folder changes its mtime.
    items[i].f.mode = items[i].folder ? (i == 0 ? 0555 : 0750) : 0640;
    items[i].f.mtime = int64_t(1'000'000 + i);
  }
  TempDir dest;
  const Midway& m = GetParam();
  size_t last = items.size();  // one past the last entry left
  std::string error;
  // A second bad digest 40 entries further on, which must not be the one reported. It is set
  // before the insertions below, so for Clash and Duplicate it ends up 41 entries after the fault.
  if (m.fault != Fault::None && m.fault != Fault::Truncated && m.at + 40 < items.size())
    items[m.at + 40].f.sh2_of = "a later fault";
  switch (m.fault) {
    case Fault::None:
      break;
    case Fault::Digest:
      items[m.at].f.sh2_of = "other";
      // The file with the wrong digest stays on disk with its data, so it counts as left.
      last = m.at + 1;
      error = fmt::format("{}/{}: data does not match its SHA-256 digest", dest.path(), items[m.at].pat);
      break;
    case Fault::Clash:
      items.insert(items.begin() + long(m.at), {"clash", false, "theirs"});
      write_file(dest / "clash", "mine");
      last = m.at;
      error = fmt::format("{}/clash: {}", dest.path(), strerror_text(EEXIST));
      break;
    case Fault::Duplicate:
      // With at = 120 this puts a copy of item 117, t/f2/n30, in front of item 120. The first one
      // is complete and stays; the copy is refused.
      items.insert(items.begin() + long(m.at), items[m.at - 3]);
      last = m.at;
      error = fmt::format("{}/{}: entry appears twice in the archive", dest.path(), items[m.at].pat);
      break;
    case Fault::Truncated:
      // The stream will hold the five bytes "short" for this entry and announce 105. The item's
      // own data is emptied below because it stands for what should be on disk.
      items[m.at].f.dat_size_extra = 100;
      items.resize(m.at + 1);
      items[m.at].data.clear();  // nothing of it is written
      last = m.at + 1;
      error = "archive: truncated entry payload";
      break;
  }
  std::string stream;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    if (m.fault == Fault::Truncated && i == m.at) {
      stream += file(it.pat, "short", it.f);
    } else {
      stream += it.folder ? entry(it.pat, 'D', it.f) : file(it.pat, it.data, it.f);
    }
  }

  const ToolRun x = run_aa(extract_args(dest.path()), stream);
  if (m.fault == Fault::None) {
    ASSERT_TRUE(x.ok()) << x.err;
  } else {
    EXPECT_NE(x.status, 0);
    EXPECT_NE(x.err.find(error), std::string::npos) << x.err;
    EXPECT_EQ(x.err.find('\n'), x.err.size() - 1) << "one line: " << x.err;
  }

  std::set<std::string> expected, found;
  for (size_t i = 0; i < last; ++i) expected.insert(items[i].pat);
  // It was there before the run and must still be there, with its old content.
  if (m.fault == Fault::Clash) expected.insert("clash");
  for (const auto& e : std::filesystem::recursive_directory_iterator(dest.path()))
    found.insert(std::filesystem::relative(e.path(), dest.path()).string());
  EXPECT_EQ(found, expected);
  if (m.fault == Fault::Clash) {
    EXPECT_EQ(read_file(dest / "clash"), "mine");
  }
  for (size_t i = 0; i < last; ++i) {
    const Item& it = items[i];
    if (it.pat == "clash") continue;
    struct stat st {};
    ASSERT_EQ(::lstat((dest / it.pat).c_str(), &st), 0) << it.pat;
    if (!it.folder) {
      EXPECT_EQ(read_file(dest / it.pat), it.data) << it.pat;
    }
    // The faulty file gets no metadata, and folders get theirs only at a clean end.
    const bool faulty = (m.fault == Fault::Digest || m.fault == Fault::Truncated) && i == m.at;
    if (faulty || (it.folder && m.fault != Fault::None)) continue;
    EXPECT_EQ(st.st_mode & 07777, *it.f.mode) << it.pat;
    EXPECT_EQ(st.st_mtim.tv_sec, *it.f.mtime) << it.pat;
  }
}

// Index 5 is t/f0/n02, 150 is t/f3/g/n21 and 200 is t/f4/g/n29. A digest or truncation fault has
// to fall on a file, as folders carry no data. AllRestored does not use its index.
INSTANTIATE_TEST_SUITE_P(Cases, AaManySmallFiles,
                         ::testing::Values(Midway{"AllRestored", Fault::None, 0},
                                           Midway{"EarlyDigest", Fault::Digest, 5},
                                           Midway{"DigestMidway", Fault::Digest, 150},
                                           Midway{"ExistingFileMidway", Fault::Clash, 100},
                                           Midway{"DuplicateMidway", Fault::Duplicate, 120},
                                           Midway{"TruncatedMidway", Fault::Truncated, 200}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessary::testing
