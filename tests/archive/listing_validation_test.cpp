// The archive listing: reading the tool's JSON, the name normalisation and every rule of a safe tree,
// proved on hostile listings built by hand.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/apple_archive.h"

namespace tessary {
namespace {

using apple_archive::Entry;
using apple_archive::validate;

// Fields other than path and type keep their defaults, so a case sets just what it is about.
Entry entry(std::string p, std::string typ) {
  Entry e;
  e.pat = std::move(p);
  e.typ = std::move(typ);
  return e;
}
Entry dir(std::string p) {
  return entry(std::move(p), "D");
}
Entry file(std::string p, uint64_t dat = 0) {
  Entry e = entry(std::move(p), "F");
  e.dat = dat;
  return e;
}
Entry link(std::string p, std::string target) {
  Entry e = entry(std::move(p), "L");
  e.lnk = std::move(target);
  return e;
}
// Entries with the same hlc claim to be names of one file, so their size and digest have to agree.
// The digest is optional because one case leaves it out on one side.
Entry clustered(std::string p, uint64_t hlc, uint64_t dat, std::optional<std::string> sh2) {
  Entry e = file(std::move(p), dat);
  e.hlc = hlc;
  e.sh2 = std::move(sh2);
  return e;
}

// The last cases fix the order of the checks. Entries are examined first, one by one as listed, so
// a repeated path in third place wins over a pipe in fourth. Ancestors are examined only when
// every entry has passed, and then in path order: with r/z/1 listed before r/m/1, the error still
// names r/m.
TEST(ListingValidation, RefusesEveryUnsafeListingWithItsText) {
  Entry pipe = entry("r/fifo", "P");
  Entry two = entry("r/x", "FF");
  Entry no_target = entry("r/l", "L");
  Entry file_with_target = file("r/f");
  file_with_target.lnk = "elsewhere";
  Entry dir_cluster = dir("r/d");
  dir_cluster.hlc = 7;
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    // A std::string, because the text repeats the offending path byte for byte, including a NUL.
    // That case gives the length itself: 26 characters of message plus the 3 bytes of the path
    // make 29.
    std::string text;
  } cases[] = {
      {"empty path", {file("")}, "Unsafe AppleArchive path: "},
      {"absolute", {file("/etc/passwd")}, "Unsafe AppleArchive path: /etc/passwd"},
      {"parent", {dir("r"), file("r/../x")}, "Unsafe AppleArchive path: r/../x"},
      {"dot", {dir("r"), file("r/./x")}, "Unsafe AppleArchive path: r/./x"},
      {"lone dotdot", {dir("..")}, "Unsafe AppleArchive path: .."},
      {"doubled slash", {dir("r"), file("r//x")}, "Unsafe AppleArchive path: r//x"},
      {"trailing slash", {dir("r/")}, "Unsafe AppleArchive path: r/"},
      {"nul byte", {file(std::string("r\0x", 3))}, std::string("Unsafe AppleArchive path: r\0x", 29)},
      {"invalid utf-8", {file("r\xff")}, "Unsafe AppleArchive path: r\xff"},
      {"pipe", {dir("r"), pipe}, "Unsupported AppleArchive entry: r/fifo (P)"},
      {"two-letter type", {dir("r"), two}, "Unsupported AppleArchive entry: r/x (FF)"},
      {"empty type", {entry("r", "")}, "Unsupported AppleArchive entry: r ()"},
      {"link without target", {dir("r"), no_target}, "Invalid AppleArchive symbolic link: r/l"},
      {"file with target", {dir("r"), file_with_target}, "Invalid AppleArchive symbolic link: r/f"},
      {"cluster on folder", {dir("r"), dir_cluster}, "Hardlink cluster on non-file entry"},
      {"cluster sizes differ",
       {dir("r"), clustered("r/a", 7, 10, "d"), clustered("r/b", 7, 11, "d")},
       "Conflicting AppleArchive hardlink cluster"},
      {"cluster digests differ",
       {dir("r"), clustered("r/a", 7, 10, "d1"), clustered("r/b", 7, 10, "d2")},
       "Conflicting AppleArchive hardlink cluster"},
      {"cluster digest missing once",
       {dir("r"), clustered("r/a", 7, 10, "d"), clustered("r/b", 7, 10, std::nullopt)},
       "Conflicting AppleArchive hardlink cluster"},
      {"repeated path", {dir("r"), file("r/x"), file("r/x")}, "Archive names collide on macOS: r/x"},
      {"repeated folder", {dir("r"), dir("r/d"), dir("r/d")}, "Archive names collide on macOS: r/d"},
      {"empty", {}, "Archive contains no items"},
      {"missing ancestor", {file("x/y")}, "Archive has missing or non-directory ancestor: x"},
      {"file ancestor", {file("x"), file("x/y")}, "Archive has missing or non-directory ancestor: x"},
      {"link ancestor",
       {link("x", "/etc"), file("x/passwd")},
       "Archive has missing or non-directory ancestor: x"},
      {"deep missing ancestor",
       {dir("a"), file("a/b/c")},
       "Archive has missing or non-directory ancestor: a/b"},
      {"ancestor of another case",
       {dir("Docs"), file("docs/B")},
       "Archive has missing or non-directory ancestor: docs"},
      {"missing folder beside a good one",
       {dir("a"), file("a/x"), dir("a/c"), file("a/c/y"), file("a/b/z")},
       "Archive has missing or non-directory ancestor: a/b"},
      {"the first failing entry of the listing",
       {dir("r"), file("r/x"), file("r/x"), entry("r/p", "P"), file("r//y")},
       "Archive names collide on macOS: r/x"},
      {"a failing entry before a missing ancestor",
       {file("x/y"), dir("r"), entry("r/p", "P")},
       "Unsupported AppleArchive entry: r/p (P)"},
      {"first failure in path order",
       {dir("r"), file("r/z/1"), file("r/m/1"), file("r/a.txt")},
       "Archive has missing or non-directory ancestor: r/m"},
  };
  for (const auto& c : cases) {
    auto r = validate(c.entries);
    ASSERT_FALSE(r) << c.name;
    // The whole text is compared, so a case that fails for another reason than the intended one
    // does not pass.
    EXPECT_EQ(r.error(), c.text) << c.name;
  }
}

TEST(ListingValidation, AcceptsASafeTreeOrderedByComponents) {
  // The tree keeps to the rules while coming close to several: a link may point to an absolute
  // target as long as nothing lies below it, and the two names of cluster 7 agree in size and
  // digest.
  std::vector<Entry> entries = {
      dir("Docs"),
      file("Docs/a", 3),
      dir("docs"),  // Linux file systems keep names of other case or Unicode form apart
      file("docs/B"),
      file("Docs/caf\xc3\xa9"),
      file("Docs/cafe\xcc\x81"),
      link("Docs/abs", "/absolute/target"),
      dir("Docs-x"),
      clustered("Docs/h1", 7, 10, "s"),
      clustered("Docs/h2", 7, 10, "s"),
  };
  auto r = validate(entries);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> order;
  for (const auto& [path, entry] : *r) order.push_back(path);
  // Paths are ordered component by component, not as plain strings. "Docs/h2" comes before
  // "Docs-x" although '-' (0x2d) sorts below '/' (0x2f), so a folder's content directly follows
  // the folder. Within a component bytes compare as unsigned values: 'e' (0x65) comes before 0xc3,
  // which puts the decomposed name first.
  EXPECT_EQ(order,
            (std::vector<std::string>{"Docs", "Docs/a", "Docs/abs", "Docs/cafe\xcc\x81", "Docs/caf\xc3\xa9",
                                      "Docs/h1", "Docs/h2", "Docs-x", "docs", "docs/B"}));
  // Sorting must not separate a path from its entry, so one size is looked up by name.
  EXPECT_EQ(r->at("Docs/a").dat, 3u);
}

TEST(Normalized, IsTheNameItselfOnLinux) {
  for (const char* name : {"Foto.JPG", "Cafe\xcc\x81", "\xc3\x84rger/\xc3\x9f"})
    EXPECT_EQ(apple_archive::normalized(name), name);
  EXPECT_NE(apple_archive::normalized("Foto.JPG"), apple_archive::normalized("foto.jpg"));
}

TEST(ListingJson, ReadsEveryKeyAndIgnoresOthers) {
  auto r = apple_archive::parse_listing(
      R"([{"PAT":"r","TYP":"D","MOD":493},)"
      R"({"PAT":"r/f","TYP":"F","DAT":5,"XAT":6,"ACL":7,"FLG":32768,"HLC":2,"SH2":"ab"},)"
      R"({"PAT":"r/l","TYP":"L","LNK":"f"}])");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  // The values follow the order of the struct's fields: path, type, link target, DAT, XAT, ACL,
  // FLG, HLC, SH2. Different numbers in each make a mix-up of two keys visible.
  EXPECT_EQ((*r)[1], (Entry{"r/f", "F", std::nullopt, 5, 6, 7, 32768u, 2u, "ab"}));
  EXPECT_EQ((*r)[2].lnk, "f");
  // MOD was given as 493 in the listing, yet the entry equals one built from path and type alone,
  // so the key leaves no trace.
  EXPECT_EQ((*r)[0], dir("r"));
}

TEST(ListingJson, MalformedListingsNameTheReadersError) {
  struct Case {
    const char* json;
    // An empty text matches any message, so those cases require only the common prefix. Among them
    // are FLG 4294967296, which is 2^32 and one more than 32 bits can hold, a negative DAT, and an
    // object where the array should be.
    const char* contains;
  } cases[] = {
      {R"([{"TYP":"F"}])", "missing field `PAT`"},
      {R"([{"PAT":"x"}])", "missing field `TYP`"},
      {R"([{"PAT":"x","TYP":"F","PAT":"y"}])", "duplicate field `PAT`"},
      {R"([{"PAT":"x","TYP":"F","FLG":4294967296}])", ""},
      {R"([{"PAT":"x","TYP":"F","DAT":-1}])", ""},
      {R"({"PAT":"x","TYP":"F"})", ""},
      {"[", "ends early"},
      {R"([{"PAT":"x","TYP":"F"}] [)", "after the array"},
      {R"([{"PAT":"x","TYP":"F"}{"PAT":"y","TYP":"F"}])", "expected , or ]"},
      {R"([{"PAT":"x","TYP":"F"},])", "expected an entry"},
  };
  for (const auto& c : cases) {
    auto r = apple_archive::parse_listing(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().starts_with("Ungültiger AppleArchive-Index: ")) << r.error();
    EXPECT_NE(r.error().find(c.contains), std::string::npos) << r.error();
  }
}

TEST(ListingJson, StreamedListingBoundsEachEntry) {
  // The path in b holds a closing brace, an escaped quote and an opening brace. A parser that
  // counted braces without following strings and escapes would cut the entry in the wrong place.
  const std::string a = R"({"PAT":"a","TYP":"D"})", b = R"({"PAT":"a/}\"{","TYP":"F"})";
  const std::string text = "[" + a + "," + b + "]";
  // Fed a byte at a time, braces inside strings do not end an entry.
  apple_archive::ListingParser bytewise(64);
  for (char c : text) ASSERT_TRUE(bytewise.feed(std::string_view(&c, 1)));
  auto r = bytewise.finish();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].pat, "a/}\"{");
  // An entry longer than the bound is refused without reading on.
  apple_archive::ListingParser bounded(b.size() - 1);
  auto st = bounded.feed(text);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(),
            fmt::format("Ungültiger AppleArchive-Index: entry longer than {} bytes", b.size() - 1));
  // The parser stays failed after a refused feed, so a caller that overlooks the error cannot
  // obtain a partial listing.
  EXPECT_FALSE(bounded.finish());
}

}  // namespace
}  // namespace tessary
