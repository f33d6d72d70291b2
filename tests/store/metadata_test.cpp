/*
 * Pins down the byte form of a backup's metadata record, how strictly it is read back and which
 * contents are refused. The fixed record sample() and its hand-written text kPretty are the two
 * ends: the writer must turn the first into the second and the parser must do the reverse. Other
 * cases change a value in one of them and expect a given error. load_backup_metadata reads, parses
 * and then validates, so its tests expect a different text for each stage.
 */
#include "store/metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace tessary {
namespace {

// Sixty-four hex digits, the length validation asks for. It has to stand above kPretty, which is
// built from it during static initialisation, in the order of definition.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The numbers agree with one another: 5000 + 30 is the source total, 1000 + 20 the new archive
// size, and 14:05:09 to 14:06:10 is 61 seconds. The reused size is the largest 64-bit value, which
// a detour through double would change.
BackupMetadata sample() {
  BackupMetadata m;
  m.profile_id = "standard";
  m.profile_name = "Büro · Mac";
  m.timestamp = "20250301-140509";
  m.items = {{"~/Documents", "documents-" + kDigest + ".aarset", kDigest, 1000, 5000},
             {"homebrew-packages", "homebrew-packages.aarset", kDigest, 20, 30}};
  m.hash_algorithm = "sha256";
  m.total_source_size_bytes = 5030;
  m.start_time = "01.03.2025 14:05:09";
  m.end_time = "01.03.2025 14:06:10";
  m.duration_seconds = 61;
  m.incremental_stats_version = 1;
  m.new_archive_size_bytes = 1020;
  m.reused_archive_size_bytes = 18446744073709551615u;
  return m;
}

const std::string kPretty =
    "{\n"
    "  \"profile_id\": \"standard\",\n"
    "  \"profile_name\": \"Büro · Mac\",\n"
    "  \"timestamp\": \"20250301-140509\",\n"
    "  \"items\": [\n"
    "    {\n"
    "      \"path\": \"~/Documents\",\n"
    "      \"archive\": \"documents-" +
    kDigest +
    ".aarset\",\n"
    "      \"hash\": \"" +
    kDigest +
    "\",\n"
    "      \"archive_size_bytes\": 1000,\n"
    "      \"source_size_bytes\": 5000\n"
    "    },\n"
    "    {\n"
    "      \"path\": \"homebrew-packages\",\n"
    "      \"archive\": \"homebrew-packages.aarset\",\n"
    "      \"hash\": \"" +
    kDigest +
    "\",\n"
    "      \"archive_size_bytes\": 20,\n"
    "      \"source_size_bytes\": 30\n"
    "    }\n"
    "  ],\n"
    "  \"hash_algorithm\": \"sha256\",\n"
    "  \"total_source_size_bytes\": 5030,\n"
    "  \"start_time\": \"01.03.2025 14:05:09\",\n"
    "  \"end_time\": \"01.03.2025 14:06:10\",\n"
    "  \"duration_seconds\": 61,\n"
    "  \"incremental_stats_version\": 1,\n"
    "  \"new_archive_size_bytes\": 1020,\n"
    "  \"reused_archive_size_bytes\": 18446744073709551615\n"
    "}";

TEST(MetadataForms, PrettyAndCompactBytes) {
  EXPECT_EQ(metadata_pretty(sample()), kPretty);
  EXPECT_EQ(
      metadata_compact(sample()),
      "{\"profile_id\":\"standard\",\"profile_name\":\"Büro · Mac\",\"timestamp\":\"20250301-140509\","
      "\"items\":[{\"path\":\"~/Documents\",\"archive\":\"documents-" +
          kDigest + ".aarset\",\"hash\":\"" + kDigest +
          "\",\"archive_size_bytes\":1000,\"source_size_bytes\":5000},"
          "{\"path\":\"homebrew-packages\",\"archive\":\"homebrew-packages.aarset\",\"hash\":\"" +
          kDigest +
          "\",\"archive_size_bytes\":20,\"source_size_bytes\":30}],"
          "\"hash_algorithm\":\"sha256\",\"total_source_size_bytes\":5030,\"start_time\":\"01.03.2025 "
          "14:05:09\","
          "\"end_time\":\"01.03.2025 14:06:10\",\"duration_seconds\":61,\"incremental_stats_version\":1,"
          "\"new_archive_size_bytes\":1020,\"reused_archive_size_bytes\":18446744073709551615}");

  // Without items the array must be written as [] on the line of its key. In the raw string below,
  // \t is a backslash and the letter t, the escaped form of the tab in the name.
  BackupMetadata empty = sample();
  empty.items.clear();
  empty.profile_name = "tab\there \"q\"";
  std::string pretty = metadata_pretty(empty);
  EXPECT_NE(pretty.find("\n  \"items\": [],\n"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find(R"("profile_name": "tab\there \"q\"")"), std::string::npos) << pretty;
}

TEST(MetadataForms, MatchTheGeneralJsonWriter) {
  // The forms are written directly, without a tree; their bytes are those of the JSON library's writer.
  BackupMetadata escapes = sample();
  // The space after \x1f is needed: a hex escape takes in all hex digits that follow, so the d and
  // e of "del" would become part of it.
  escapes.profile_name = "ctl \x01\x1f del \x7f slash / back \\ quote \" nl \n cr \r ff \f bs \b";
  escapes.items[0].path = "~/Ünïcode 漢字 😀";
  escapes.start_time = "";
  BackupMetadata none = sample();
  none.items.clear();
  BackupMetadata one = sample();
  one.items.resize(1);
  one.incremental_stats_version = 255;
  for (const BackupMetadata& m : {sample(), escapes, none, one}) {
    EXPECT_EQ(metadata_pretty(m), json::pretty(to_json(m)));
    EXPECT_EQ(metadata_compact(m), json::compact(to_json(m)));
  }
}

// The second text also has an unknown key, "note", inside an item and blanks after the closing
// brace. Both are accepted, whereas an unknown key at the top level is an error in StrictReading.
TEST(MetadataLoad, RoundTripAndLayoutIndependence) {
  auto parsed = parse_backup_metadata(kPretty);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, sample());
  // Another layout and key order with the same values gives the same compact bytes.
  auto reordered = parse_backup_metadata(
      R"({"reused_archive_size_bytes":18446744073709551615,
    "new_archive_size_bytes":1020, "incremental_stats_version":1, "duration_seconds":61,
    "end_time":"01.03.2025 14:06:10", "start_time":"01.03.2025 14:05:09", "total_source_size_bytes":5030,
    "hash_algorithm":"sha256", "items":[
      {"source_size_bytes":5000,"archive_size_bytes":1000,"hash":")" +
      kDigest + R"(","archive":"documents-)" + kDigest + R"(.aarset","path":"~/Documents"},
      {"path":"homebrew-packages","archive":"homebrew-packages.aarset","hash":")" +
      kDigest +
      R"(","archive_size_bytes":20,"source_size_bytes":30,"note":[1,{"x":2}]}],
    "timestamp":"20250301-140509","profile_name":"Büro · Mac","profile_id":"standard"}  )");
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_EQ(metadata_compact(*reordered), metadata_compact(sample()));
}

// Left out here are the profile id and name, the statistics version and the new and reused sizes;
// they become empty strings and zeros. Times such as "a" pass, since parsing does not check their
// form.
TEST(MetadataLoad, OlderRecordsTakeDefaults) {
  auto m = parse_backup_metadata(R"({"timestamp":"20240101-000000","items":[],"hash_algorithm":"sha256",
    "total_source_size_bytes":0,"start_time":"a","end_time":"b","duration_seconds":0})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->profile_id, "");
  EXPECT_EQ(m->incremental_stats_version, 0);
  EXPECT_EQ(m->new_archive_size_bytes, 0u);
  EXPECT_TRUE(validate_backup_profile(*m, "standard"));
  EXPECT_EQ(validate_backup_profile(*m, "profil-1-2").error(),
            "Dieses Backup gehört zu einem anderen Profil");
  // The capital letter makes the requested id itself invalid, and that is reported instead of a
  // mismatch.
  EXPECT_EQ(validate_backup_profile(*m, "Standard").error(), "Ungültige Profilkennung");
}

// The numbers passed to replace are the exact lengths of the text searched for, such as 22 for
// "duration_seconds": 61 with its quotes, so they must change with it. The search for
// "source_size_bytes": 30 hits the second item, because the first holds 5000. Renaming that key to
// "x" is reported as a missing field, as unknown keys in items are ignored.
TEST(MetadataLoad, StrictReading) {
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {kPretty.substr(0, kPretty.size() - 1) + ",\"extra\":1}", "unknown field `extra`"},
      {"{\"timestamp\":\"a\"," + kPretty.substr(1), "duplicate field `timestamp`"},
      {"{\"items\":[]}", "missing field `timestamp`"},
      {kPretty + " {}", "trailing characters"},
      {std::string(kPretty).replace(kPretty.find("\"incremental_stats_version\": 1"), 30,
                                    "\"incremental_stats_version\": 256"),
       "out of range"},
      {std::string(kPretty).replace(kPretty.find("\"duration_seconds\": 61"), 22, "\"duration_seconds\": -1"),
       "expected an unsigned integer"},
      {std::string(kPretty).replace(kPretty.find("\"duration_seconds\": 61"), 22,
                                    "\"duration_seconds\": 61.0"),
       "floating point"},
      {std::string(kPretty).replace(kPretty.find("\"profile_id\": \"standard\""), 24, "\"profile_id\": null"),
       "invalid type: null, expected a string"},
      {std::string(kPretty).replace(kPretty.find("\"source_size_bytes\": 30"), 23,
                                    "\"source_size_bytes\": 30, \"path\": \"x\""),
       "duplicate field `path`"},
      {std::string(kPretty).replace(kPretty.find("\"source_size_bytes\": 30"), 23, "\"x\": 30"),
       "missing field `source_size_bytes`"},
  };
  for (const auto& c : cases) {
    auto r = parse_backup_metadata(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

TEST(MetadataLoad, FileErrorsCarryTheirPrefix) {
  testing::TempDir dir;
  auto missing = load_backup_metadata(dir / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Error reading metadata: No such file or directory (os error 2)");

  auto bad_utf8 = load_backup_metadata(testing::write_file(dir / "a.json", "{\"timestamp\":\"\xff\"}"));
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().rfind("Error reading metadata: ", 0), 0u) << bad_utf8.error();

  auto bad_json = load_backup_metadata(testing::write_file(dir / "b.json", "{\n  \"timestamp\": 1\n}"));
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error(),
            "Error parsing metadata: invalid type: number, expected a string at line 2 column 16");

  BackupMetadata sha512 = sample();
  sha512.hash_algorithm = "sha512";
  // This text can be parsed; the error comes from the validation that follows, and has no prefix.
  auto unsupported = load_backup_metadata(testing::write_file(dir / "c.json", metadata_pretty(sha512)));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(), "Unsupported backup hash algorithm");

  // A record of the disk: no link is followed, a FIFO is not waited on.
  ::symlink((dir / "d.json").c_str(), (dir / "link.json").c_str());
  // The / binds tighter than the +, so it joins the folder with the file name and the message in
  // one go. The target d.json does not exist yet, but the error speaks of the link.
  EXPECT_EQ(load_backup_metadata(dir / "link.json").error(),
            "Error reading metadata: " + dir / "link.json: a symbolic link, which is not followed");
  ::mkfifo((dir / "fifo.json").c_str(), 0644);
  EXPECT_EQ(load_backup_metadata(dir / "fifo.json").error(),
            "Error reading metadata: " + dir / "fifo.json: is a FIFO");

  auto good = load_backup_metadata(testing::write_file(dir / "d.json", kPretty));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, sample());
}

TEST(MetadataValidation, ChecksInOrderWithExactTexts) {
  // Each call starts from a fresh sample(), so a change made by one check cannot reach the next.
  // The result is "ok" or the error text, which lets one comparison cover both outcomes.
  auto with = [](auto mutate) {
    BackupMetadata m = sample();
    mutate(m);
    auto r = validate_backup_metadata(m);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(with([](BackupMetadata&) {}), "ok");
  EXPECT_EQ(with([](BackupMetadata& m) { m.hash_algorithm = "SHA256"; }), "ok");
  EXPECT_EQ(with([](BackupMetadata& m) { m.hash_algorithm = "sha-256"; }),
            "Unsupported backup hash algorithm");
  // The algorithm is checked before any item.
  EXPECT_EQ(with([](BackupMetadata& m) {
              m.hash_algorithm = "md5";
              m.items[0].hash = "x";
            }),
            "Unsupported backup hash algorithm");
  EXPECT_EQ(with([](BackupMetadata& m) { m.items[0].hash = std::string(64, 'F'); }), "ok");
  EXPECT_EQ(with([](BackupMetadata& m) { m.items[1].hash.pop_back(); }),
            "Invalid SHA-256 for homebrew-packages");
  EXPECT_EQ(with([](BackupMetadata& m) { m.items[1].hash[3] = 'g'; }),
            "Invalid SHA-256 for homebrew-packages");

  const std::string ambiguous = "Ambiguous backup: duplicate source or archive names; create a new backup";
  // Differs from the first item's archive only in case, which is enough for a clash: on a volume
  // that ignores case both names would mean the same file.
  EXPECT_EQ(with([](BackupMetadata& m) { m.items[1].archive = "Documents-" + kDigest + ".AARSET"; }),
            ambiguous);
  EXPECT_EQ(with([](BackupMetadata& m) {
              // Case is ignored beyond ASCII too, so these two names clash.
              m.items[0].archive = "Ä.aarset";
              m.items[1].archive = "ä.aarset";
            }),
            ambiguous);
  EXPECT_EQ(with([](BackupMetadata& m) { m.items[1].path = "~/Documents"; }), ambiguous);
  // Source paths, unlike archive names, are compared with their case.
  EXPECT_EQ(with([](BackupMetadata& m) { m.items[1].path = "~/documents"; }), "ok");

  EXPECT_EQ(with([](BackupMetadata& m) { m.items[1].archive = "a/b.aarset"; }),
            "Unsafe path component: \"a/b.aarset\"");
  EXPECT_EQ(with([](BackupMetadata& m) { m.items[1].archive = ".."; }), "Unsafe path component: \"..\"");
  // This is a single path component, so it passes the check that refused "a/b.aarset" and "..",
  // but two dots in a row inside an archive name are refused as well.
  EXPECT_EQ(with([](BackupMetadata& m) { m.items[1].archive = "a..b.aarset"; }),
            "Unsafe archive name in metadata: \"a..b.aarset\"");
  EXPECT_EQ(with([](BackupMetadata& m) { m.items[1].archive = "x\"..\t.aarset"; }),
            "Unsafe archive name in metadata: \"x\\\"..\\t.aarset\"");
  // The bytes are U+0085 and U+200B, a control character and a zero-width space. The message shows
  // them as escapes, since they would not be visible otherwise.
  EXPECT_EQ(with([](BackupMetadata& m) { m.items[1].archive = "x\xc2\x85..\xe2\x80\x8b.aarset"; }),
            "Unsafe archive name in metadata: \"x\\u{85}..\\u{200b}.aarset\"");

  EXPECT_EQ(with([](BackupMetadata& m) { m.items[1].path = ""; }), "Empty source path in metadata");
  // The length 3 is needed because a string built from the bare literal would end at the NUL.
  EXPECT_EQ(with([](BackupMetadata& m) { m.items[1].path = std::string("a\0b", 3); }),
            "Empty source path in metadata");
  EXPECT_EQ(with([](BackupMetadata& m) { m.items[1].path = "~/a/../b"; }),
            "Path traversal detected in metadata path: \"~/a/../b\"");
  EXPECT_EQ(with([](BackupMetadata& m) { m.items[1].path = ".."; }),
            "Path traversal detected in metadata path: \"..\"");
  // Two dots count as traversal only when they are a whole component, so "a..b" and "..." pass.
  EXPECT_EQ(with([](BackupMetadata& m) { m.items[1].path = "/x/a..b"; }), "ok");
  EXPECT_EQ(with([](BackupMetadata& m) { m.items[1].path = "/x/.../y"; }), "ok");

  BackupMetadata none = sample();
  none.items.clear();
  EXPECT_TRUE(validate_backup_metadata(none));
}

TEST(MetadataProfile, MatchesByteForByte) {
  BackupMetadata m = sample();
  m.profile_id = "profil-1-2";
  EXPECT_TRUE(validate_backup_profile(m, "profil-1-2"));
  EXPECT_EQ(validate_backup_profile(m, "standard").error(), "Dieses Backup gehört zu einem anderen Profil");
  // An empty id is refused when asked for, although an empty one stored in a record stands for
  // "standard".
  EXPECT_EQ(validate_backup_profile(m, "").error(), "Ungültige Profilkennung");
}

}  // namespace
}  // namespace tessary
