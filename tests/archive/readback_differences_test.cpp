/*
 * Feeds a table of edits to readback_differences and compares the labels it returns. Each row
 * starts from two equal entries, changes one side, both or neither, and names the exact result.
 * Whole lists are compared, so a wrong order or an extra label fails as well as a missing one. The
 * row's name is printed on a failure.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/readback.h"

namespace tessary {
namespace {

ManifestEntry base() {
  ManifestEntry e;
  e.p = "docs/a.txt";
  e.kind = "file";
  e.s = 5;
  e.hash = std::string(64, 'a');
  e.mode = 0100644;
  e.uid = 501;
  e.gid = 20;
  e.m = 1700000000;
  e.mn = 5;
  e.c = 1700000001;
  e.cn = 6;
  e.dev = 1;
  e.ino = 2;
  e.xattrs = {{"user.x", std::string(64, 'b')}};
  return e;
}

struct Case {
  const char* name;
  // Takes both sides in the order of the call under test, so a row can alter either one.
  std::function<void(ManifestEntry& found, ManifestEntry& expected)> change;
  std::vector<std::string> labels;
};

TEST(ReadbackDifferences, LabelsInFixedOrder) {
  const std::vector<Case> cases = {
      {"equal", [](auto&, auto&) {}, {}},
      {"composition only",
       [](auto& f, auto& x) {
         // An e plus the combining accent cc 81 on one side, the single character c3 a9 on the
         // other. They look alike but count as different, so no Unicode normalization hides the
         // change.
         f.p = "Cafe\xcc\x81";
         x.p = "Caf\xc3\xa9";
       },
       {"Pfad"}},
      {"path", [](auto& f, auto&) { f.p = "docs/b.txt"; }, {"Pfad"}},
      {"kind", [](auto& f, auto&) { f.kind = "dir"; }, {"Dateityp"}},
      {"size and hash",
       [](auto& f, auto&) {
         f.s = 6;
         f.hash = std::string(64, 'c');
       },
       {"Dateigröße", "Dateiinhalt (SHA-256)"}},
      {"hash case", [](auto& f, auto&) { f.hash = std::string(64, 'A'); }, {"Dateiinhalt (SHA-256)"}},
      {"link on one side", [](auto& f, auto&) { f.link = std::vector<uint8_t>{'x'}; }, {"Linkziel"}},
      {"link bytes",
       [](auto& f, auto& x) {
         f.link = std::vector<uint8_t>{'x'};
         x.link = std::vector<uint8_t>{'y'};
       },
       {"Linkziel"}},
      {"mode type bits", [](auto& f, auto&) { f.mode = 0040644; }, {"Zugriffsmodus"}},
      {"seconds", [](auto& f, auto&) { f.m += 1; }, {"Änderungszeit"}},
      {"nanoseconds", [](auto& f, auto&) { f.mn += 1; }, {"Änderungszeit"}},
      {"acl", [](auto& f, auto&) { f.acl = "user:1:r--\n"; }, {"Zugriffsrechte (ACL)"}},
      {"flags",
       [](auto& f, auto& x) {
         x.flags = 0;
         f.flags = 0x20;
       },
       {"Dateiflags (erwartet 0x00000000, zurückgelesen 0x00000020)"}},
      {"attribute digest",
       [](auto& f, auto&) { f.xattrs["user.x"] = std::string(64, 'c'); },
       {"Erweitertes Attribut user.x"}},
      {"attribute on expected side only",
       [](auto& f, auto&) { f.xattrs.clear(); },
       {"Erweitertes Attribut user.x"}},
      {"quarantine found only",
       [](auto& f, auto&) { f.xattrs["com.apple.quarantine"] = "q"; },
       {"Erweitertes Attribut com.apple.quarantine"}},
      {"quarantine both, digests differ",
       [](auto& f, auto& x) {
         // Present on both sides with different digests gives no label, while the row above shows
         // that presence on one side alone does.
         f.xattrs["com.apple.quarantine"] = "1";
         x.xattrs["com.apple.quarantine"] = "2";
       },
       {}},
      {"provenance one side", [](auto&, auto& x) { x.xattrs["com.apple.provenance"] = "p"; }, {}},
      {"attributes in byte order",
       [](auto& f, auto&) {
         // Inserted out of order. By bytes Z (0x5a) comes before a (0x61) and c (0x63), and the
         // unchanged user.x gets no label.
         f.xattrs["com.x"] = "1";
         f.xattrs["a.b"] = "1";
         f.xattrs["Z"] = "1";
       },
       {"Erweitertes Attribut Z", "Erweitertes Attribut a.b", "Erweitertes Attribut com.x"}},
      {"ignored fields",
       [](auto& f, auto&) {
         // A file written anew gets its own inode and change time, so differences in these fields
         // must stay silent.
         f.uid = 0;
         f.gid = 0;
         f.c = 0;
         f.cn = 0;
         f.dev = 9;
         f.ino = 9;
       },
       {}},
      {"everything, in order",
       [](auto& f, auto&) {
         f.p = "x";
         f.kind = "link";
         f.s = 0;
         f.hash = "";
         f.link = std::vector<uint8_t>{'t'};
         f.mode = 0120755;
         f.m = 1;
         f.acl = "a";
         // The expected side keeps its default, which the label prints as 0x00000000.
         f.flags = 1;
         f.xattrs["user.y"] = "1";
       },
       {"Pfad", "Dateityp", "Dateigröße", "Dateiinhalt (SHA-256)", "Linkziel", "Zugriffsmodus",
        "Änderungszeit", "Zugriffsrechte (ACL)", "Dateiflags (erwartet 0x00000000, zurückgelesen 0x00000001)",
        "Erweitertes Attribut user.y"}},
  };
  for (const auto& c : cases) {
    // Fresh copies for each row, so no edit carries over.
    ManifestEntry found = base();
    ManifestEntry expected = base();
    c.change(found, expected);
    EXPECT_EQ(readback_differences(found, expected), c.labels) << c.name;
  }
}

}  // namespace
}  // namespace tessary
