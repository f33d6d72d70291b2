/*
 * Feeds verify() with archive streams built in memory and compares its answer with the expected
 * error text, or "ok". A test describes entries, encode() and stream_of() turn them into bytes, a
 * Reader serves those bytes, and manifest_of() derives the source records that match the same
 * entries. Most tests then change one side only, so the order matters: a manifest taken after the
 * change would agree with it again. Beyond the wording of errors, the tests pin which of several
 * errors is reported, how hashing on helper threads is kept in stream order, and when reads take
 * place.
 */
#include "archive/native_stream.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "platform/aa_header.h"
#include "platform/temp_dir.h"
#include "services/cancel.h"
#include "services/work_progress.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace tessary::native_stream {
namespace {

namespace aa = platform::aa;

// Hands out the stream in pieces of at most chunk bytes and counts the calls.
class MemReader final : public Reader {
 public:
  explicit MemReader(std::string data, size_t chunk = SIZE_MAX) : data_(std::move(data)), chunk_(chunk) {}
  // Returns fewer bytes than asked for when a piece or the data ends, and 0 once everything has
  // been handed out, which is how the end of the stream shows.
  IoResult<size_t> read(std::span<char> buf) override {
    ++calls;
    size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    // The callback runs after the bytes have been copied and counted, so a test can act at a known
    // position in the stream, such as setting a cancel flag.
    if (on_read) on_read(pos_);
    return n;
  }
  size_t calls = 0;
  std::function<void(size_t)> on_read;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
};

struct Attr {
  std::string name;
  std::string value;
};

// One archive entry as the archiver writes it; blobs in the order DAT, XAT, ACL.
struct Entry {
  std::string pat;
  // Types are stored as the code of their letter, so an invalid one is as easy to encode as a
  // valid one.
  uint64_t typ = 'F';
  // Permission bits only; record_of() adds the file type that a source record carries.
  uint64_t mod = 0644;
  // Wider than the 32 bits of a record's flags, so that a value that does not fit can be encoded.
  uint64_t flg = 0;
  int64_t sec = 1700000000;
  uint32_t nsec = 7;
  std::optional<std::string> lnk;
  std::optional<uint64_t> hlc;
  // Without a value the header has no DAT field at all, which differs from a blob of length zero.
  std::optional<std::string> dat;
  std::vector<Attr> xat;
  std::optional<std::string> acl;
  std::optional<std::string> sh2;  // hex; defaults to the data's digest for files with data
  bool with_sh2 = false;
  std::function<void(aa::Header&)> extra;  // further fields
  std::optional<std::string> raw_xat;      // replaces the XAT blob bytes
};

Entry dir(std::string pat) {
  Entry e;
  e.pat = std::move(pat);
  e.typ = 'D';
  e.mod = 0755;
  return e;
}

Entry file(std::string pat, std::optional<std::string> dat = std::nullopt) {
  Entry e;
  e.pat = std::move(pat);
  e.dat = std::move(dat);
  return e;
}

// Each record starts with its own length as four little-endian bytes, and that length counts these
// four bytes, the name, its NUL and the value. For user.note = v1 this is 4 + 9 + 1 + 2 = 16, so
// the record begins with 10 00 00 00.
std::string xat_bytes(const std::vector<Attr>& attrs) {
  std::string out;
  for (const auto& a : attrs) {
    uint32_t r = uint32_t(4 + a.name.size() + 1 + a.value.size());
    for (int i = 0; i < 4; ++i) out += char(r >> (8 * i));
    out += a.name;
    out += '\0';
    out += a.value;
  }
  return out;
}

// The header announces the blobs by size and the payload follows it without separators. A reader
// can assign the bytes only by order, so each blob has to be appended to the header and to the
// payload at the same point.
std::string encode(const Entry& e) {
  aa::Header h;
  EXPECT_TRUE(h.append_string(aa::key("PAT"), e.pat));
  EXPECT_TRUE(h.append_uint(aa::key("TYP"), e.typ));
  EXPECT_TRUE(h.append_uint(aa::key("MOD"), e.mod));
  EXPECT_TRUE(h.append_uint(aa::key("FLG"), e.flg));
  EXPECT_TRUE(h.append_timespec(aa::key("MTM"), {e.sec, e.nsec}));
  if (e.lnk) {
    EXPECT_TRUE(h.append_string(aa::key("LNK"), *e.lnk));
  }
  if (e.hlc) {
    EXPECT_TRUE(h.append_uint(aa::key("HLC"), *e.hlc));
  }
  if (e.with_sh2) {
    // An explicit digest lets a test store one that does not belong to the data; otherwise the
    // true digest is computed, also for an entry without data.
    std::string hex = e.sh2 ? *e.sh2 : sha256_hex(e.dat.value_or(""));
    std::vector<uint8_t> d;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      d.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    EXPECT_TRUE(h.append_hash(aa::key("SH2"), aa::HashFunction::Sha256, d));
  }
  // Runs after the regular fields and before the blobs, so it can add a surplus field or replace
  // the whole header built so far.
  if (e.extra) e.extra(h);
  std::string payload;
  if (e.dat) {
    EXPECT_TRUE(h.append_blob(aa::key("DAT"), e.dat->size()));
    payload += *e.dat;
  }
  std::string x = e.raw_xat ? *e.raw_xat : xat_bytes(e.xat);
  // An entry without attributes gets no XAT field, not an empty one.
  if (!x.empty()) {
    EXPECT_TRUE(h.append_blob(aa::key("XAT"), x.size()));
    payload += x;
  }
  if (e.acl) {
    EXPECT_TRUE(h.append_blob(aa::key("ACL"), e.acl->size()));
    payload += *e.acl;
  }
  auto bytes = h.encoded();
  return std::string(bytes.begin(), bytes.end()) + payload;
}

std::string stream_of(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) out += encode(e);
  return out;
}

// The manifest record that matches an archive entry exactly.
ManifestEntry record_of(const Entry& e, std::string_view root) {
  ManifestEntry m;
  // The manifest names the root by an empty path and everything else relative to it. With root
  // "src", the path "src/a.txt" is cut after 4 characters and leaves "a.txt".
  m.p = e.pat == root ? "" : e.pat.substr(root.size() + 1);
  m.kind = e.typ == 'D' ? "dir" : e.typ == 'L' ? "link" : "file";
  // A source record holds the full mode: a regular file with 0644 becomes 0100644.
  m.mode = (e.typ == 'D' ? 0040000 : e.typ == 'L' ? 0120000 : 0100000) | uint32_t(e.mod);
  m.flags = uint32_t(e.flg);
  m.m = e.sec;
  m.mn = e.nsec;
  if (e.typ == 'F') {
    // A file entry without a DAT blob stands for an empty file, so its record has size 0 and the
    // digest of no bytes.
    m.s = e.dat ? e.dat->size() : 0;
    m.hash = sha256_hex(e.dat.value_or(""));
  }
  if (e.lnk) m.link = std::vector<uint8_t>(e.lnk->begin(), e.lnk->end());
  // The manifest keeps digests of attribute values, not the values. The entry's ACL is not carried
  // over; a test that expects one sets it in the record itself.
  for (const auto& a : e.xat) m.xattrs[a.name] = sha256_hex(a.value);
  m.uid = 501;
  m.dev = 1;
  return m;
}

const char* const kAcl = "user::rw-\nuser:1234:r--\ngroup::r--\nmask::r--\nother::---\n";

// Tests address these entries by position: 0 is the root, 1 the file with content, attribute and
// stored digest, 2 the empty file and 3 the link. Inserting one in between would shift the cases
// onto other entries.
std::vector<Entry> sample() {
  std::vector<Entry> v{
      dir("src"),
      file("src/a.txt", "hello"),
      file("src/empty"),
      file("src/ln"),
  };
  v[1].xat = {{"user.note", "v1"}};
  v[1].with_sh2 = true;
  v[3].typ = 'L';
  v[3].mod = 0755;
  v[3].lnk = "a.txt";
  return v;
}

std::vector<ManifestEntry> manifest_of(const std::vector<Entry>& entries) {
  std::vector<ManifestEntry> out;
  for (const auto& e : entries) {
    out.push_back(record_of(e, "src"));
    // The record is already in the list here, so the numbers run 101, 102, 103 and so on. Being
    // distinct on one device, they imply no hard links until a test makes two equal.
    out.back().ino = 100 + out.size();
  }
  return out;
}

Status run(const std::vector<Entry>& entries, const std::vector<ManifestEntry>& manifest,
           size_t chunk = SIZE_MAX) {
  MemReader in(stream_of(entries), chunk);
  return verify(in, "src", manifest);
}

std::string outcome(const Status& s) {
  return s ? "ok" : s.error();
}

// Pieces of 1 and 3 bytes split the magic, the length fields and the attribute records, so the
// result must not depend on how much a single read delivers.
TEST(NativeStreamVerify, MatchingStreamPassesWhateverTheReadSizes) {
  auto entries = sample();
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, SIZE_MAX}) {
    EXPECT_EQ(outcome(run(entries, manifest_of(entries), chunk)), "ok") << chunk;
  }
}

TEST(NativeStreamVerify, EachDifferingFieldGivesItsLabel) {
  struct Case {
    const char* name;
    // The change is applied to the archive side only, after the manifest has been derived from the
    // unchanged entries.
    std::function<void(Entry&)> change;  // applied to the archive's src/a.txt, or to the entry at index
    std::string labels;
    size_t index = 1;
  };
  // One change can give several labels, in a fixed order. A changed attribute value is reported by
  // name and also for the set as a whole, while an extra provenance attribute gives only the
  // second label. In the first case the type changes but the access mode is not listed, so the
  // type bits do not count as a difference in mode.
  const std::vector<Case> cases = {
      {"kind",
       [](Entry& e) {
         e.typ = 'D';
         e.dat.reset();
         e.with_sh2 = false;
         e.xat.clear();
       },
       "Dateityp, Dateigröße, Dateiinhalt (SHA-256), Erweitertes Attribut user.note, Erweiterte Attribute im "
       "Archiv"},
      {"size and content", [](Entry& e) { e.dat = "hello!"; }, "Dateigröße, Dateiinhalt (SHA-256)"},
      {"content", [](Entry& e) { e.dat = "HELLO"; }, "Dateiinhalt (SHA-256)"},
      {"link target", [](Entry& e) { e.lnk = "x"; }, "Linkziel", 3},
      {"mode", [](Entry& e) { e.mod = 0600; }, "Zugriffsmodus"},
      {"seconds", [](Entry& e) { e.sec += 1; }, "Änderungszeit"},
      {"nanoseconds", [](Entry& e) { e.nsec += 1; }, "Änderungszeit"},
      {"acl", [](Entry& e) { e.acl = kAcl; }, "Zugriffsrechte (ACL)"},
      {"flags", [](Entry& e) { e.flg = 0x20; }, "Dateiflags (erwartet 0x00000000, zurückgelesen 0x00000020)"},
      {"attribute value", [](Entry& e) { e.xat[0].value = "v2"; },
       "Erweitertes Attribut user.note, Erweiterte Attribute im Archiv"},
      {"provenance only in the archive",
       [](Entry& e) {
         e.xat.push_back({"com.apple.provenance", "p"});
       },
       "Erweiterte Attribute im Archiv"},
  };
  const auto base = sample();
  const auto manifest = manifest_of(base);
  for (const auto& c : cases) {
    auto entries = base;
    c.change(entries[c.index]);
    EXPECT_EQ(outcome(run(entries, manifest)),
              "Archiv-Rückleseprüfung fehlgeschlagen bei " + entries[c.index].pat + ": " + c.labels)
        << c.name;
  }
}

TEST(NativeStreamVerify, AclIsReadBackThroughAProbe) {
  auto entries = sample();
  entries[1].acl = kAcl;
  // An ACL on a folder and one on a file, so both kinds of probe are covered.
  entries[0].acl = "user::rwx\ngroup::r-x\ngroup:4321:rwx\nmask::rwx\nother::r--\n";
  auto manifest = manifest_of(entries);
  // manifest_of() does not copy ACLs, so the two expected ones are entered by hand.
  manifest[1].acl = kAcl;
  manifest[0].acl = *entries[0].acl;
  {
    // Each probe is a read-back folder in the temporary folder: its end is the visible clean-up step.
    testing::TempDir tmp;
    platform::ScopedTempDir use(tmp.path());
    std::vector<std::string> logged;
    testing::StillProgressClock still;  // no heartbeat line, however slow the machine
    auto session = work_progress::Session::with_sink([&](const std::string& line, bool log) {
      if (log) logged.push_back(line);
    });
    EXPECT_EQ(outcome(run(entries, manifest)), "ok");
    // Two entries carry an ACL, and each is expected to create and remove one probe folder, hence
    // two clean-up lines. The path in the line shows that the probe used the temporary folder set
    // above.
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [&](const std::string& l) {
                              return l.starts_with("Temporäre Rücklesedaten aufräumen") &&
                                     l.find("Ordner: " + tmp.path() + "/tessary-") != std::string::npos;
                            }),
              2);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
  entries[1].acl = "not an acl";
  EXPECT_EQ(outcome(run(entries, manifest)), "Ungültige AppleArchive-ACL");
  // One byte more than 1 MiB (1048576). The size is refused with its own error, not with the one
  // for an ACL that cannot be read.
  entries[1].acl = std::string(1048577, 'x');
  EXPECT_EQ(outcome(run(entries, manifest)), "AppleArchive-ACL zu groß");
}

TEST(NativeStreamVerify, StructuralErrorsEndTheRun) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Entry>&)> change;
    std::string error;
  };
  // The values lie just past a limit where there is one: mode 4096 is one more than 07777, flags
  // of 2^32 need a 33rd bit, and an attribute record of 4 bytes has no room for a NUL after its
  // length. The unknown blob is reported as 434241, the letters of ABC as hexadecimal codes with
  // the last one first.
  const std::vector<Case> cases = {
      {"unexpected entry", [](auto& v) { v.push_back(file("src/extra")); },
       "Unerwarteter Archiveintrag: src/extra"},
      {"entry beside the root", [](auto& v) { v.push_back(file("srcx/a.txt")); },
       "Unerwarteter Archiveintrag: srcx/a.txt"},
      {"entry above the root", [](auto& v) { v.push_back(file("sr")); }, "Unerwarteter Archiveintrag: sr"},
      {"duplicate entry", [](auto& v) { v.push_back(v[2]); }, "Doppelter Archiveintrag: src/empty"},
      {"bad type", [](auto& v) { v[2].typ = 'X'; }, "Ungültiger Dateityp: src/empty"},
      {"mode 4096", [](auto& v) { v[2].mod = 4096; }, "Ungültiger Zugriffsmodus: src/empty"},
      {"data on a directory", [](auto& v) { v[0].dat = "x"; }, "Dateidaten auf einem Nicht-Datei-Eintrag"},
      {"data on a link", [](auto& v) { v[3].dat = "x"; }, "Dateidaten auf einem Nicht-Datei-Eintrag"},
      {"stored digest differs", [](auto& v) { v[1].sh2 = std::string(64, '0'); },
       "AppleArchive-Inhaltsprüfsumme stimmt nicht: src/a.txt"},
      {"stored digest on a directory", [](auto& v) { v[0].with_sh2 = true; },
       "AppleArchive-Inhaltsprüfsumme stimmt nicht: src"},
      {"unknown blob",
       [](auto& v) { v[2].extra = [](aa::Header& h) { (void)h.append_blob(aa::key("ABC"), 0); }; },
       "Unbekannter AppleArchive-Datenblock: 434241"},
      {"duplicate field",
       [](auto& v) { v[2].extra = [](aa::Header& h) { (void)h.append_uint(aa::key("MOD"), 1); }; },
       "Doppelte AppleArchive-Felder"},
      {"missing MTM",
       [](auto& v) {
         v[2].extra = [](aa::Header& h) {
           // A field cannot be taken out of a header, so the header is rebuilt without MTM and put
           // in place of the one encode() has filled.
           aa::Header bare;
           (void)bare.append_string(aa::key("PAT"), "src/empty");
           (void)bare.append_uint(aa::key("TYP"), 'F');
           (void)bare.append_uint(aa::key("MOD"), 0644);
           (void)bare.append_uint(aa::key("FLG"), 0);
           h = bare;
         };
       },
       "AppleArchive-Feld fehlt: MTM"},
      {"flags beyond 32 bits", [](auto& v) { v[2].flg = uint64_t{1} << 32; },
       "Ganzzahl passt nicht in das Feld FLG"},
      {"path not UTF-8", [](auto& v) { v[2].pat = "src/\xff"; }, "Ungültiges UTF-8 ab Byte 4"},
      {"xat of 3 bytes", [](auto& v) { v[2].raw_xat = "abc"; }, "Abgeschnittene AppleArchive-Attribute"},
      {"xat record beyond the blob", [](auto& v) { v[2].raw_xat = std::string("\x09\0\0\0a\0", 6); },
       "Ungültige AppleArchive-Attributgröße"},
      {"xat record below 5", [](auto& v) { v[2].raw_xat = std::string("\x04\0\0\0a\0", 6); },
       "Ungültige AppleArchive-Attributgröße"},
      {"xat name without room for its NUL", [](auto& v) { v[2].raw_xat = std::string("\x06\0\0\0ab", 6); },
       "Ungültiger AppleArchive-Attributname"},
      {"empty attribute name", [](auto& v) { v[2].raw_xat = std::string("\x05\0\0\0\0", 5); },
       "Doppeltes oder leeres AppleArchive-Attribut"},
      {"duplicate attribute",
       [](auto& v) {
         v[2].xat = {{"user.a", "1"}, {"user.a", "2"}};
       },
       "Doppeltes oder leeres AppleArchive-Attribut"},
      {"attribute name of 4097 bytes",
       [](auto& v) {
         v[2].xat = {{std::string(4097, 'n'), "1"}};
       },
       "Ungültiger AppleArchive-Attributname"},
  };
  const auto base = sample();
  const auto manifest = manifest_of(base);
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so changes do not add up, while the manifest keeps
    // describing the unchanged sample.
    auto entries = base;
    c.change(entries);
    EXPECT_EQ(outcome(run(entries, manifest)), c.error) << c.name;
  }
}

TEST(NativeStreamVerify, UnsafeTreeFailsTheValidation) {
  // The manifest lists src/sub/a as well, so the entry itself is expected and matches. What fails
  // is the check of the tree, because src/sub has no entry of its own.
  std::vector<Entry> entries{dir("src"), file("src/sub/a")};
  auto r = run(entries, manifest_of(entries));
  EXPECT_EQ(outcome(r), "Archive has missing or non-directory ancestor: src/sub");
}

TEST(NativeStreamVerify, AttributeNameOf4096BytesPasses) {
  auto entries = sample();
  // The longest name accepted; one byte more is refused in the structural cases above.
  entries[2].xat = {{std::string(4096, 'n'), "1"}};
  EXPECT_EQ(outcome(run(entries, manifest_of(entries))), "ok");
}

TEST(NativeStreamVerify, TruncatedAndBadHeaders) {
  const auto entries = sample();
  const auto manifest = manifest_of(entries);
  const std::string full = stream_of(entries);
  // Start of the last entry, the link. It has no payload, so all bytes from here on belong to its
  // header.
  const size_t last = full.size() - encode(entries.back()).size();
  // The cuts fall inside the four bytes of magic, after magic and length, and near the end of the
  // header.
  for (size_t cut : {last + 3, last + 10, full.size() - 4}) {
    MemReader in(full.substr(0, cut));
    EXPECT_EQ(outcome(verify(in, "src", manifest)), "Unerwartetes Ende des Archivdatenstroms") << cut;
  }
  MemReader bad_magic(full.substr(0, last) + "AA02" + full.substr(last + 4));
  EXPECT_EQ(outcome(verify(bad_magic, "src", manifest)), "Ungültiger AppleArchive-Header");
  // The header claims a length of 5, less than the 6 bytes that magic and length take up
  // themselves. The size is passed to std::string because the text ends in a NUL.
  std::string small = full.substr(0, last) + std::string("AA01\x05\0", 6);
  MemReader small_size(small);
  EXPECT_EQ(outcome(verify(small_size, "src", manifest)), "Ungültiger AppleArchive-Header");
}

TEST(NativeStreamVerify, MissingEntriesAreListedInKeyOrder) {
  std::vector<Entry> many{dir("src")};
  for (int i = 0; i < 12; ++i) many.push_back(file(fmt::format("src/f{:02}", i)));
  // A quote, a backslash and a line feed in a name have to appear escaped, so that the list in the
  // message stays on one line and can be read unambiguously.
  many.push_back(file("src/q\"\\\n"));
  auto manifest = manifest_of(many);
  // With nothing in the stream all 14 records are missing: the root, twelve files and the odd
  // name. The count covers all of them, but only the first ten are named.
  MemReader empty("");
  EXPECT_EQ(
      outcome(verify(empty, "src", manifest)),
      "Unvollständiges Archiv: 0 von 14 Einträgen; fehlend: [\"src\", \"src/f00\", \"src/f01\", \"src/f02\", "
      "\"src/f03\", \"src/f04\", \"src/f05\", \"src/f06\", \"src/f07\", \"src/f08\"]");
  // The root and f00 to f10 make 12 entries, which leaves f11 and the odd name.
  std::vector<Entry> part(many.begin(), many.begin() + 12);
  MemReader some(stream_of(part));
  EXPECT_EQ(outcome(verify(some, "src", manifest)),
            "Unvollständiges Archiv: 12 von 14 Einträgen; fehlend: [\"src/f11\", \"src/q\\\"\\\\\\n\"]");
}

TEST(NativeStreamVerify, CollidingManifestPathsFailBeforeReading) {
  std::vector<ManifestEntry> manifest(2);
  manifest[0].p = "Caf\xc3\xa9";
  manifest[1].p = "Caf\xc3\xa9";
  MemReader in("AA01");
  EXPECT_EQ(outcome(verify(in, "src", manifest)), "Kollidierende Quellpfade");
  // The collision is found while the manifest is indexed, before the stream is touched.
  EXPECT_EQ(in.calls, 0u);
}

TEST(NativeStreamVerify, NamesOfOtherCaseOrUnicodeFormAreOtherEntries) {
  std::vector<Entry> entries{dir("src"), file("src/Cafe\xcc\x81"), file("src/Caf\xc3\xa9"), file("src/a"),
                             file("src/A")};
  auto manifest = manifest_of(entries);
  EXPECT_EQ(outcome(run(entries, manifest)), "ok");
  entries[1].mod = 0600;
  EXPECT_EQ(outcome(run(entries, manifest)),
            "Archiv-Rückleseprüfung fehlgeschlagen bei src/Cafe\xcc\x81: Zugriffsmodus");
  // Without its record, the decomposed name must not be matched to the composed one that is still
  // in the manifest.
  std::erase_if(manifest,
                [](const ManifestEntry& e) { return e.p == "Cafe\xcc\x81"; });  // only é was in the source
  entries[1].mod = entries[2].mod;
  EXPECT_EQ(outcome(run(entries, manifest)), "Unerwarteter Archiveintrag: src/Cafe\xcc\x81");
}

TEST(NativeStreamVerify, HardLinkRelations) {
  std::vector<Entry> entries{dir("src"), file("src/a", "x"), file("src/b", "x")};
  auto manifest = manifest_of(entries);
  // Same device and same inode number mean one file with two names. The archive has no cluster
  // yet, so the relation is lost, and it is reported at the second name, where it first shows.
  manifest[2].ino = manifest[1].ino;  // one inode in the source
  EXPECT_EQ(outcome(run(entries, manifest)), "Hardlink-Beziehung verloren: src/b");
  entries[1].hlc = 7;
  entries[2].hlc = 7;
  EXPECT_EQ(outcome(run(entries, manifest)), "ok");
  // This is the number 103 that manifest_of() had given the record, so both files are separate
  // again while the archive still joins them.
  manifest[2].ino = manifest[1].ino + 1;  // two inodes, one cluster
  EXPECT_EQ(outcome(run(entries, manifest)), "Unerwartete Hardlink-Beziehung: src/b");
}

TEST(NativeStreamVerify, HardLinkRelationsOfSeveralNames) {
  struct Case {
    const char* name;
    // An empty value means that the entry belongs to no cluster.
    std::vector<std::optional<uint64_t>> clusters;  // of src/a, src/b, src/c
    // A source file is identified by device and inode together: the pairs (1,1), (2,1) and (1,2)
    // of the second case are three files, although two of them share a number.
    std::vector<uint64_t> devs, inos;
    std::string error;
    // Equal by default, so that only the relation decides. In the last case the relation is right,
    // but "x" and "y" have the same size and different digests. No digest is stored in the stream,
    // so the conflict comes from the ones computed while reading.
    std::vector<std::string> contents = {"x", "x", "x"};
  };
  const std::vector<Case> cases = {
      {"three inodes", {{}, {}, {}}, {1, 1, 1}, {1, 2, 3}, "ok"},
      {"one inode number on two devices", {{}, {}, {}}, {1, 2, 1}, {1, 1, 2}, "ok"},
      {"one cluster and a file apart", {7, 7, {}}, {1, 1, 1}, {1, 1, 2}, "ok"},
      {"a cluster member and a file outside it on one inode",
       {7, {}, {}},
       {1, 1, 1},
       {1, 1, 2},
       "Hardlink-Beziehung verloren: src/b"},
      {"a file outside the cluster first",
       {{}, 7, 7},
       {1, 1, 1},
       {1, 1, 1},
       "Hardlink-Beziehung verloren: src/b"},
      {"two clusters on one inode", {7, 8, {}}, {1, 1, 1}, {1, 1, 2}, "Hardlink-Beziehung verloren: src/b"},
      {"one cluster over two devices",
       {7, 7, {}},
       {1, 2, 1},
       {1, 1, 2},
       "Unerwartete Hardlink-Beziehung: src/b"},
      {"the third name of a cluster on another inode",
       {7, 7, 7},
       {1, 1, 1},
       {1, 1, 2},
       "Unerwartete Hardlink-Beziehung: src/c"},
      {"cluster members with other contents",
       {7, 7, {}},
       {1, 1, 1},
       {1, 1, 2},
       "Conflicting AppleArchive hardlink cluster",
       {"x", "y", "x"}},
  };
  for (const auto& c : cases) {
    std::vector<Entry> entries{dir("src"), file("src/a", c.contents[0]), file("src/b", c.contents[1]),
                               file("src/c", c.contents[2])};
    for (size_t i = 0; i < 3; ++i) entries[i + 1].hlc = c.clusters[i];
    auto manifest = manifest_of(entries);
    for (size_t i = 0; i < 3; ++i) {
      manifest[i + 1].dev = c.devs[i];
      manifest[i + 1].ino = c.inos[i];
    }
    EXPECT_EQ(outcome(run(entries, manifest)), c.error) << c.name;
  }
}

TEST(NativeStreamVerify, AtMostTenProblemLinesInStreamOrder) {
  std::vector<Entry> entries{dir("src")};
  // The names run backwards, from f11 to f00, so the order of the stream and the order of the
  // names give different results.
  for (int i = 0; i < 12; ++i) entries.push_back(file(fmt::format("src/f{:02}", 11 - i)));
  auto manifest = manifest_of(entries);
  // All 13 entries differ in mode, yet ten lines remain. The first is the root; the nine after it
  // are f11 down to f03.
  for (auto& e : entries) e.mod = 0600;
  auto r = run(entries, manifest);
  ASSERT_FALSE(r);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = r.error().find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(r.error().substr(start, nl - start));
  }
  lines.push_back(r.error().substr(start));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "Archiv-Rückleseprüfung fehlgeschlagen bei src: Zugriffsmodus");
  EXPECT_EQ(lines[9], "Archiv-Rückleseprüfung fehlgeschlagen bei src/f03: Zugriffsmodus");
}

TEST(NativeStreamVerify, CancellationDuringALongFileStopsWithinOnePiece) {
  std::vector<Entry> entries{dir("src"), file("src/big", std::string(8 << 20, 'z'))};
  auto manifest = manifest_of(entries);
  for (auto* flag : {&BACKUP_CANCELLED, &VERIFY_CANCELLED}) {
    MemReader in(stream_of(entries));
    size_t stopped_at = 0;
    in.on_read = [&](size_t pos) {
      // Sets the flag once, after more than 2 of the 8 MiB have been handed out, so the
      // cancellation arrives in the middle of the file's data and not between entries.
      if (pos > (2 << 20) && !flag->load()) {
        flag->store(true);
        stopped_at = pos;
      }
    };
    EXPECT_EQ(outcome(verify(in, "src", manifest)), "Backup abgebrochen");
    flag->store(false);
    // Proves that the callback set the flag; without this the expected text could come from a flag
    // left over from elsewhere.
    EXPECT_GT(stopped_at, 0u);
  }
}

// File data is hashed on helper threads while the stream is parsed on; what the run answers is still
// what a check entry after entry finds first.
TEST(NativeStreamVerify, EarlierEntriesAreCheckedBeforeALaterFailure) {
  // Hashed in pieces of its own, and together with other small files.
  for (size_t size : {size_t{3} << 20, size_t{4096}}) {
    SCOPED_TRACE(size);
    const std::string big(size, 'q');
    struct Case {
      const char* name;
      // A wrong stored digest ends the run as soon as it counts, while data that differ from the
      // record are only collected as a problem line. This is why the first wins over any later
      // failure, and the second gives way to a later unexpected entry.
      bool bad_stored_digest;                        // of src/big
      bool big_differs;                              // src/big's data differs from its record
      // Receives the complete stream. Cutting 3 bytes removes the one data byte of src/small and
      // the end of its header, so the parser fails there while src/big may still be in work.
      std::function<std::string(std::string)> tail;  // changes the stream after src/big
      std::string error;
    };
    const std::string after_big = encode(file("src/small", "x"));
    const std::vector<Case> cases = {
        {"stored digest, end of stream", true, false, [](std::string s) { return s; },
         "AppleArchive-Inhaltsprüfsumme stimmt nicht: src/big"},
        {"stored digest, then an unexpected entry", true, false,
         [](std::string s) { return s + encode(file("src/extra")); },
         "AppleArchive-Inhaltsprüfsumme stimmt nicht: src/big"},
        {"stored digest, then a cut header", true, false,
         [](std::string s) { return s.substr(0, s.size() - 3); },
         "AppleArchive-Inhaltsprüfsumme stimmt nicht: src/big"},
        {"differing data, then an unexpected entry", false, true,
         [](std::string s) { return s + encode(file("src/extra")); },
         "Unerwarteter Archiveintrag: src/extra"},
        {"differing data, end of stream", false, true, [](std::string s) { return s; },
         "Archiv-Rückleseprüfung fehlgeschlagen bei src/big: Dateiinhalt (SHA-256)"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<Entry> entries{dir("src"), file("src/big", big), file("src/small", "x")};
      auto manifest = manifest_of(entries);
      entries[1].with_sh2 = true;
      if (c.bad_stored_digest) entries[1].sh2 = std::string(64, '0');
      // Changes the record and leaves the stored digest correct, so the two kinds of error stay
      // apart.
      if (c.big_differs) manifest[1].hash = sha256_hex("other");
      MemReader in(c.tail(encode(entries[0]) + encode(entries[1]) + after_big));
      EXPECT_EQ(outcome(verify(in, "src", manifest)), c.error);
    }
  }
}

TEST(NativeStreamVerify, ProblemLinesStayInStreamOrderWhateverTheFileSizes) {
  std::vector<Entry> entries{dir("src")};
  // Large and tiny files alternate so that short hashing jobs can finish before long ones that
  // started earlier. Two sizes are 256 KiB and one byte more.
  const std::vector<size_t> sizes{5 << 20, 10, 1 << 20, 3, 7, 2 << 20, 1, 256 << 10, (256 << 10) + 1};
  for (size_t i = 0; i < sizes.size(); ++i)
    entries.push_back(file(fmt::format("src/f{}", i), std::string(sizes[i], char('a' + i))));
  auto manifest = manifest_of(entries);
  std::string expected;
  for (size_t i = 1; i < manifest.size(); ++i) {
    // Record 0 is the root, so record i belongs to file f(i-1).
    manifest[i].hash = sha256_hex("other");
    if (i > 1) expected += '\n';
    expected +=
        fmt::format("Archiv-Rückleseprüfung fehlgeschlagen bei src/f{}: Dateiinhalt (SHA-256)", i - 1);
  }
  for (size_t chunk : {SIZE_MAX, size_t{4096}}) EXPECT_EQ(outcome(run(entries, manifest, chunk)), expected);
}

TEST(NativeStreamVerify, ManySmallFilesAreEachCheckedInStreamOrder) {
  // More files, and more bytes, than one batch of small files holds; each file's digest is its own.
  std::vector<Entry> entries{dir("src")};
  for (int i = 0; i < 1500; ++i)
    entries.push_back(
        file(fmt::format("src/f{:04}", i), std::string(size_t(1 + (i * 7919) % 3000), char(i))));
  auto manifest = manifest_of(entries);
  EXPECT_EQ(outcome(run(entries, manifest)), "ok");
  std::string expected;
  // The first and the last file, and neighbours around 512 and 1024. A digest assigned to the file
  // next to it would produce other lines than these.
  for (int i : {0, 511, 512, 513, 1024, 1499}) {
    manifest[size_t(i) + 1].hash = sha256_hex("other");
    if (!expected.empty()) expected += '\n';
    expected += fmt::format("Archiv-Rückleseprüfung fehlgeschlagen bei src/f{:04}: Dateiinhalt (SHA-256)", i);
  }
  for (size_t chunk : {SIZE_MAX, size_t{1000}}) EXPECT_EQ(outcome(run(entries, manifest, chunk)), expected);
}

// A stream whose reads stop at boundary and which says that the read there reports on its own, as a part
// container's reader does between parts.
class ReportingReader final : public Reader {
 public:
  ReportingReader(std::string data, size_t boundary) : data_(std::move(data)), boundary_(boundary) {}
  IoResult<size_t> read(std::span<char> buf) override {
    // Noted before anything is copied, so the flag tells whether a read started exactly at the
    // boundary.
    if (pos_ == boundary_) read_at_boundary = true;
    size_t n = std::min(buf.size(), data_.size() - pos_);
    // A read ends at the boundary and does not cross it. If it could, the position might skip the
    // boundary and the announcement below would not be made.
    if (pos_ < boundary_) n = std::min(n, boundary_ - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Tells the caller that the next read may report something itself, so the results for everything
  // already read should be settled first.
  bool reports_on_next_read() const override { return pos_ == boundary_; }
  bool read_at_boundary = false;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t boundary_;
};

TEST(NativeStreamVerify, ChecksBeforeAReportingReadAreDoneBeforeIt) {
  struct Case {
    const char* name;
    size_t checked;    // size of src/big, whose stored digest may be wrong
    size_t next;       // size of the file after it
    // Zero puts the boundary between two entries. The larger values put it inside the next file's
    // data, when the digest of src/big may still be waiting while that file is being read.
    size_t into_next;  // the boundary: this many bytes past the end of src/big's entry
  };
  const std::vector<Case> cases = {
      {"large file, boundary after it", 3 << 20, 1, 0},
      {"small file, boundary after it", 5000, 1, 0},
      {"small file, boundary in the next file's data", 5000, 300 << 10, 200 << 10},
      {"small file, boundary in the next small file's data", 5000, 100 << 10, 50 << 10},
  };
  for (const auto& c : cases) {
    for (bool bad : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (bad ? ", bad digest" : ""));
      std::vector<Entry> entries{dir("src"), file("src/big", std::string(c.checked, 'q')),
                                 file("src/small", std::string(c.next, 'x')), file("src/last", "z")};
      // Taken before the digest is spoilt. The records do not depend on it, so just the stored
      // digest is wrong.
      const auto manifest = manifest_of(entries);
      entries[1].with_sh2 = true;
      if (bad) entries[1].sh2 = std::string(64, '0');
      const std::string head = encode(entries[0]) + encode(entries[1]);
      ReportingReader in(head + encode(entries[2]) + encode(entries[3]), head.size() + c.into_next);
      EXPECT_EQ(outcome(verify(in, "src", manifest)),
                bad ? "AppleArchive-Inhaltsprüfsumme stimmt nicht: src/big" : "ok");
      // With a wrong digest the run has to end before the reader is asked at the boundary;
      // otherwise the reader's own report could hide the earlier error. With a correct one the
      // read does take place.
      EXPECT_EQ(in.read_at_boundary, !bad);
    }
  }
}

TEST(NativeStreamVerify, SmallReadsAreBuffered) {
  std::vector<Entry> entries{dir("src")};
  for (int i = 0; i < 200; ++i) {
    entries.push_back(file(fmt::format("src/f{}", i), "d"));
    entries.back().xat = {{"user.attribute", "v"}};
  }
  // The reader gives as much as the buffer takes, so the number of calls shows how the stream is
  // read. Separate reads for the header, data and attributes of 201 entries would need hundreds.
  MemReader in(stream_of(entries));
  EXPECT_EQ(outcome(verify(in, "src", manifest_of(entries))), "ok");
  EXPECT_LT(in.calls, 10u);
}

TEST(NativeStreamHashBlob, DigestsAndShortStreams) {
  // One reader serves all three calls, each of which continues where the last stopped. Zero bytes
  // consume nothing, then "abc" is taken, and 4 bytes are more than the 3 that remain.
  MemReader in("abcdef");
  EXPECT_EQ(hash_blob(in, 0).value(), sha256_hex(""));
  EXPECT_EQ(hash_blob(in, 3).value(), sha256_hex("abc"));
  EXPECT_EQ(hash_blob(in, 4).error(), "Unerwartetes Ende des Archivdatenstroms");
}

}  // namespace
}  // namespace tessary::native_stream
