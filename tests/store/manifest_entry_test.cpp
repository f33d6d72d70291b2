/*
 * Tests the JSON form of manifest entries, singly and as a whole array, together with their
 * equality. sample_file and kSampleJson describe the same record, one as a value and one as text;
 * the tests compare them, alter one field of either, or repeat the record to fill a manifest. The
 * reader is strict: apart from link, a missing key is an error, as are unknown and repeated keys
 * and numbers outside a field's range. write_manifest hands its text to a sink in pieces and ends
 * at the first failure the sink returns.
 */
#include "store/manifest_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace tessary {
namespace {

// Values are picked to strain the format: dev is the largest unsigned 64-bit number, c is
// negative, and the two xattrs are inserted in reverse order although the text lists them sorted.
// link stays unset.
ManifestEntry sample_file() {
  ManifestEntry e;
  e.p = "Docs/Bericht ä.txt";
  e.s = 12;
  e.kind = "file";
  e.hash = std::string(64, 'a');
  e.mode = 33188;
  e.uid = 501;
  e.gid = 20;
  e.m = 1700000000;
  e.mn = 123456789;
  e.c = -5;
  e.cn = 999999999;
  e.dev = 18446744073709551615u;
  e.ino = 42;
  e.flags = 0x8000;
  e.xattrs = {{"com.example.b", "bb"}, {"com.example.a", "aa"}};
  e.acl = "user:1:allow\n";
  return e;
}

// Must be changed together with sample_file. with_key also cuts its variants out of this text.
constexpr const char* kSampleJson =
    R"({"p":"Docs/Bericht ä.txt","s":12,"kind":"file","hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("link":null,"mode":33188,"uid":501,"gid":20,"m":1700000000,"mn":123456789,"c":-5,"cn":999999999,)"
    R"("dev":18446744073709551615,"ino":42,"flags":32768,"xattrs":{"com.example.a":"aa","com.example.b":"bb"},)"
    R"("acl":"user:1:allow\n"})";

TEST(ManifestEntryJson, CompactFormHasAllKeysInOrder) {
  EXPECT_EQ(to_json(sample_file()), kSampleJson);

  // Fields left unset are still written with their zero or empty value, and mode appears in
  // decimal: octal 040755 is 16877.
  ManifestEntry root;
  root.kind = "dir";
  root.mode = 040755;
  EXPECT_EQ(to_json(root),
            R"({"p":"","s":0,"kind":"dir","hash":"","link":null,"mode":16877,"uid":0,"gid":0,"m":0,"mn":0,)"
            R"("c":0,"cn":0,"dev":0,"ino":0,"flags":0,"xattrs":{},"acl":""})");
}

TEST(ManifestEntryJson, LinkTargetIsKeptByteForByte) {
  ManifestEntry e = sample_file();
  e.kind = "link";
  // A link target is raw bytes, and 0xff is not valid UTF-8, so it is written as an array of
  // numbers instead of a string.
  e.link = std::vector<uint8_t>{'x', '/', 'y', 0xff, 0x00};
  std::string text = to_json(e);
  EXPECT_NE(text.find(R"("link":[120,47,121,255,0])"), std::string::npos);
  auto back = parse_manifest_entry(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->eq(e));

  // An empty target is not the same as no target: it is written as [] and not null, and has to
  // come back as a present, empty vector.
  e.link = std::vector<uint8_t>{};
  EXPECT_NE(to_json(e).find(R"("link":[])"), std::string::npos);
  back = parse_manifest_entry(to_json(e));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->link && back->link->empty());
}

TEST(ManifestEntryJson, ControlCharactersEscapedAndUtf8Kept) {
  ManifestEntry e = sample_file();
  e.p = "a\"b\\c\x01\t\xC3\xA4";
  std::string text = to_json(e);
  EXPECT_NE(text.find(R"("p":"a\"b\\c\u0001\tä")"), std::string::npos) << text;
  auto back = parse_manifest_entry(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->p, e.p);
}

TEST(ManifestEntryJson, ReadsKeysInAnyOrderWithWhiteSpace) {
  // Nearly every number differs, so a value landing in the wrong field would show. link is left
  // out on purpose.
  auto e = parse_manifest_entry(
      R"({ "acl" : "", "xattrs" : { }, "flags" : 0, "ino" : 1, "dev" : 2, "cn" : 3, "c" : 4, "mn" : 5,
           "m" : 6, "gid" : 7, "uid" : 8, "mode" : 9, "hash" : "", "kind" : "dir", "s" : 0, "p" : "" })");
  ASSERT_TRUE(e) << e.error();
  EXPECT_FALSE(e->link);
  EXPECT_EQ(e->ino, 1u);
  EXPECT_EQ(e->m, 6);
  EXPECT_EQ(e->mode, 9u);
}

// kSampleJson with one key's value replaced (or the key removed, when value is empty).
std::string with_key(const std::string& key, const std::string& value) {
  std::string text = kSampleJson;
  // The opening quote belongs to the needle, so looking for "s" cannot hit the end of "xattrs".
  std::string needle = "\"" + key + "\":";
  size_t at = text.find(needle);
  size_t vstart = at + needle.size();
  size_t vend = vstart;
  int depth = 0;
  bool in_str = false;
  // Leaves vend just past the value. Brackets raise the depth, so the comma between the two
  // xattrs, at depth 1, does not end that value; characters inside strings are not counted at all.
  for (; vend < text.size(); ++vend) {
    char ch = text[vend];
    if (in_str) {
      // Steps over the escaped character too, so an escaped quote would not end the string.
      if (ch == '\\')
        ++vend;
      else if (ch == '"')
        in_str = false;
      continue;
    }
    if (ch == '"')
      in_str = true;
    else if (ch == '{' || ch == '[')
      ++depth;
    else if (ch == '}' || ch == ']') {
      // At depth 0 this is the record's own closing brace, which ends the last value, acl.
      if (depth == 0) break;
      --depth;
    } else if (ch == ',' && depth == 0)
      break;
  }
  if (value.empty()) {
    // One comma has to go with the key to keep the JSON valid. Removing p takes the comma after
    // it; acl is last and followed by a brace, so the comma before it goes instead.
    size_t from = at, to = vend;
    if (text[to] == ',')
      ++to;
    else if (text[from - 1] == ',')
      --from;
    return text.erase(from, to - from);
  }
  return text.replace(vstart, vend - vstart, value);
}

TEST(ManifestEntryJson, RefusesWhatBreaksTheRecord) {
  // The range cases lie one past a limit: 18446744073709551616 is 2^64 for s, 4294967296 is 2^32
  // for mode, 9223372036854775808 is 2^63 for the signed m, and 256 is too large for a byte of
  // link. replace(1, 0, ...) inserts a key right after the opening brace, so the second "ino" is
  // the record's own.
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {with_key("acl", ""), "missing field `acl`"},
      {with_key("p", ""), "missing field `p`"},
      {std::string(kSampleJson).replace(1, 0, R"("extra":1,)"),
       "unknown field `extra`, expected one of `p`, `s`"},
      {std::string(kSampleJson).replace(1, 0, R"("ino":1,)"), "duplicate field `ino`"},
      {with_key("s", "-1"), "expected an unsigned integer"},
      {with_key("s", "18446744073709551616"), "out of range"},
      {with_key("mode", "4294967296"), "out of range"},
      {with_key("uid", "1.0"), "floating point"},
      {with_key("m", "1e3"), "floating point"},
      {with_key("m", "9223372036854775808"), "out of range"},
      {with_key("link", "[256]"), "out of range"},
      {with_key("link", "[-1]"), "expected an unsigned integer"},
      {with_key("link", "\"x\""), "invalid type: string, expected an array"},
      {with_key("xattrs", R"({"a":1})"), "invalid type: number, expected a string"},
      {with_key("kind", "null"), "invalid type: null, expected a string"},
      {with_key("flags", "true"), "invalid type: boolean"},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest_entry(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
  }
  // Without `link` the record reads as having none; null is the same.
  auto no_link = parse_manifest_entry(with_key("link", ""));
  ASSERT_TRUE(no_link) << no_link.error();
  EXPECT_FALSE(no_link->link);
  EXPECT_TRUE(no_link->eq(sample_file()));
}

TEST(ManifestEntryEquality, EveryFieldCounts) {
  const ManifestEntry base = sample_file();
  EXPECT_TRUE(base.eq(base.clone()));
  // Each mutation works on a fresh clone, so a difference can come only from the one field it
  // touches.
  auto changed = [&](auto mutate) {
    ManifestEntry e = base.clone();
    mutate(e);
    return !base.eq(e);
  };
  EXPECT_TRUE(changed([](ManifestEntry& e) { e.cn += 1; }));
  EXPECT_TRUE(changed([](ManifestEntry& e) { e.dev = 1; }));
  EXPECT_TRUE(changed([](ManifestEntry& e) { e.ino = 1; }));
  // Hashes are compared as text, so the same digits in capitals count as a different hash.
  EXPECT_TRUE(changed([](ManifestEntry& e) {
    std::string upper = e.hash.str();
    upper[0] = 'A';
    e.hash = upper;
  }));
  // An empty link target must differ from none here as well.
  EXPECT_TRUE(changed([](ManifestEntry& e) { e.link = std::vector<uint8_t>{}; }));
  EXPECT_TRUE(changed([](ManifestEntry& e) { e.xattrs["com.example.a"] = "ab"; }));
  EXPECT_TRUE(changed([](ManifestEntry& e) { e.xattrs.edit().erase("com.example.a"); }));
  EXPECT_TRUE(changed([](ManifestEntry& e) { e.acl.clear(); }));
  EXPECT_TRUE(changed([](ManifestEntry& e) { e.flags = 0; }));
}

TEST(ManifestJson, ArrayRoundTripsInOrder) {
  std::vector<ManifestEntry> entries;
  for (int i = 0; i < 50; ++i) {
    ManifestEntry e = sample_file();
    // Names run from f49 down to f0, so a writer or reader that sorted entries by name would fail
    // the comparison below.
    e.p = "f" + std::to_string(49 - i);
    e.ino = static_cast<uint64_t>(i);
    entries.push_back(e);
  }
  // Small pieces force many sink calls; the text is the same as in one piece.
  std::string pieces;
  int calls = 0;
  ASSERT_TRUE(write_manifest(
      entries,
      [&](std::string_view s) -> Status {
        // The view does not own its bytes, so they are copied during the call.
        pieces.append(s);
        ++calls;
        return {};
      },
      100));
  // Each record takes more than 300 bytes, so 50 of them in pieces of about 100 need far more than
  // ten calls.
  EXPECT_GT(calls, 10);
  EXPECT_EQ(pieces, manifest_to_json(entries));
  auto back = parse_manifest(pieces);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, entries);

  EXPECT_EQ(manifest_to_json({}), "[]");
  auto empty = parse_manifest("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // One bad record fails the whole manifest; so does anything after the array.
  EXPECT_FALSE(parse_manifest("[" + std::string(kSampleJson) + ",{}]"));
  EXPECT_FALSE(parse_manifest("[]x"));
  EXPECT_FALSE(parse_manifest("{}"));
  // Half the text ends before the array is closed; a cut-off manifest must not pass as a shorter
  // one.
  EXPECT_FALSE(parse_manifest(pieces.substr(0, pieces.size() / 2)));
}

TEST(ManifestJson, SinkFailureStopsTheWrite) {
  // A hundred records would fill many pieces, so a single call shows that nothing is sent after
  // the failure.
  std::vector<ManifestEntry> entries(100, sample_file());
  int calls = 0;
  auto r = write_manifest(
      entries,
      [&](std::string_view) -> Status {
        ++calls;
        return fail_text("disk full");
      },
      100);
  ASSERT_FALSE(r);
  // The sink's own error text reaches the caller without a prefix.
  EXPECT_EQ(r.error(), "disk full");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tessary
