/*
 * Pins down how a backup configuration is read from JSON and written back. Most tests start from
 * kRequiredOnly, the smallest accepted record, change one key and pass it to from_json, which
 * gives either a complete record or an error text naming the key. The to_json side is checked by
 * exact text and key order, because other code reads the same record. The last test covers the
 * rule for profile ids.
 */
#include "store/backup_config.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

// Holds exactly the five keys that have no fallback. The values differ from the defaults where
// possible, so a test can tell a value that was read from one that was filled in.
const char* kRequiredOnly = R"({"target_volume": "/Volumes/B", "target_directory": "", "directories": ["~/x"],
  "backup_homebrew": false, "backup_mas": false})";

// For literals that are known to parse; value() is taken without a check.
Json parse(std::string_view text) {
  return json::parse(text).value();
}

// The order in which to_json writes the keys. A new field has to be added here and in the default
// record below at the same place.
const std::vector<std::string> kKeyOrder = {"profile_id",
                                            "profile_name",
                                            "target_volume",
                                            "target_mount_source",
                                            "target_directory",
                                            "directories",
                                            "backup_homebrew",
                                            "backup_mas",
                                            "default_directories",
                                            "language",
                                            "theme",
                                            "backup_homebrew_cache",
                                            "backup_safari_settings",
                                            "backup_chrome_settings",
                                            "backup_firefox_settings",
                                            "keep_session_unlocked_during_backup",
                                            "backup_vscode_settings",
                                            "backup_chatgpt_settings",
                                            "backup_codex_settings",
                                            "throttle_enabled",
                                            "throttle_mb_per_s",
                                            "gentle_sync"};

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(BackupConfig, DefaultRecordAsTheProfileStoreUsesIt) {
  EXPECT_EQ(
      json::compact(BackupConfig::defaults().to_json()),
      R"({"profile_id":"standard","profile_name":"Standard","target_volume":"","target_mount_source":"",)"
      R"("target_directory":"","directories":["~/Documents","~/Desktop"],"backup_homebrew":true,)"
      R"("backup_mas":true,"default_directories":[],"language":"de","theme":"auto",)"
      R"("backup_homebrew_cache":false,"backup_safari_settings":false,"backup_chrome_settings":false,)"
      R"("backup_firefox_settings":false,"keep_session_unlocked_during_backup":false,)"
      R"("backup_vscode_settings":true,"backup_chatgpt_settings":true,"backup_codex_settings":true,)"
      R"("throttle_enabled":false,"throttle_mb_per_s":80,"gentle_sync":false})");
}

// Starts from the defaults and changes only the values given in the text; the comparison of whole
// records then proves that each absent optional key got its default.
TEST(BackupConfig, OnlyRequiredKeysGiveTheAbsentValues) {
  auto c = BackupConfig::from_json(parse(kRequiredOnly)).value();
  BackupConfig want = BackupConfig::defaults();
  want.target_volume = "/Volumes/B";
  want.directories = {"~/x"};
  want.backup_homebrew = false;
  want.backup_mas = false;
  EXPECT_EQ(c, want);
  EXPECT_TRUE(c.backup_vscode_settings && c.backup_chatgpt_settings && c.backup_codex_settings);
  EXPECT_EQ(c.throttle_mb_per_s, 80u);
}

// The record is parsed afresh in each round, so exactly one key is missing and the error can name
// just that one.
TEST(BackupConfig, EveryRequiredKeyIsNamedWhenAbsent) {
  for (std::string key :
       {"target_volume", "target_directory", "directories", "backup_homebrew", "backup_mas"}) {
    Json j = parse(kRequiredOnly);
    j.erase(key);
    auto r = BackupConfig::from_json(j);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error(), "missing field `" + key + "`");
  }
}

// A key that is present must have the right type: null does not count as absent. For the throttle,
// 4294967296 is one above the largest u32, and 80.0 and 8e1 are refused although they equal 80,
// because they are written as floating-point numbers.
TEST(BackupConfig, WrongTypesFailIncludingNull) {
  struct Case {
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"language", "null"},
      {"profile_id", "7"},
      {"directories", "\"~/x\""},
      {"directories", "[1]"},
      {"backup_mas", "1"},
      {"gentle_sync", "null"},
      {"throttle_mb_per_s", "-1"},
      {"throttle_mb_per_s", "4294967296"},
      {"throttle_mb_per_s", "80.5"},
      {"throttle_mb_per_s", "80.0"},
      {"throttle_mb_per_s", "8e1"},
      {"throttle_mb_per_s", "\"80\""},
      {"default_directories", "null"},
  };
  for (const auto& c : cases) {
    Json j = parse(kRequiredOnly);
    j[c.key] = parse(c.value);
    auto r = BackupConfig::from_json(j);
    ASSERT_FALSE(r) << c.key << "=" << c.value;
    // Looks for the key in backquotes only, since the rest of the wording differs from type to
    // type.
    EXPECT_NE(r.error().find(std::string("`") + c.key + "`"), std::string::npos) << r.error();
  }
  // The text lacks all the required keys as well, so this also fixes which error wins: the wrong
  // type is reported before a missing field.
  EXPECT_EQ(BackupConfig::from_json(parse(R"({"language": null})")).error(),
            "invalid type for `language`: null, expected a string");
  EXPECT_FALSE(BackupConfig::from_json(parse("[]")));
}

// No smaller range is applied on reading: 0, 6000 and the u32 maximum come through unchanged.
TEST(BackupConfig, ThrottleValuesAreTakenAsTheyComeWithinU32) {
  for (uint32_t v : {0u, 6000u, 4294967295u}) {
    Json j = parse(kRequiredOnly);
    j["throttle_mb_per_s"] = v;
    EXPECT_EQ(BackupConfig::from_json(j).value().throttle_mb_per_s, v);
  }
}

// "profileId" is an unknown key and not another spelling of "profile_id", so the id stays
// "standard". Dropped keys do not come back on writing, and reading the output again gives an
// equal record.
TEST(BackupConfig, UnknownAndCamelCaseKeysAreDroppedAndTheRecordRewritesInOrder) {
  Json j = parse(kRequiredOnly);
  j["profileId"] = "other";
  j["extra"] = {{"nested", true}};
  j["theme"] = "dark";
  auto c = BackupConfig::from_json(j).value();
  EXPECT_EQ(c.profile_id, "standard");
  EXPECT_EQ(c.theme, "dark");
  Json out = c.to_json();
  EXPECT_EQ(keys_of(out), kKeyOrder);
  EXPECT_EQ(BackupConfig::from_json(out).value(), c);
}

// Position 1 is right behind the opening brace, so both language entries stand in the same object.
// "fr" comes second and wins.
TEST(BackupConfig, ADuplicateKeyCountsWithItsLastValue) {
  auto j =
      json::parse(std::string(kRequiredOnly).insert(1, R"("language": "en", "language": "fr", )")).value();
  EXPECT_EQ(BackupConfig::from_json(j).value().language, "fr");
}

// Accepts 1 to 96 bytes of lower-case letters, digits and hyphens. The last bad value is one UTF-8
// letter of two bytes, which shows that letters outside ASCII are refused.
TEST(ProfileId, BytesAndLength) {
  EXPECT_TRUE(is_valid_profile_id("standard"));
  EXPECT_TRUE(is_valid_profile_id("a-1"));
  EXPECT_TRUE(is_valid_profile_id(std::string(96, 'a')));
  for (std::string bad : {std::string(), std::string(97, 'a'), std::string("A"), std::string("a_b"),
                          std::string("a b"), std::string("a/b"), std::string("\xC3\xA4")})
    EXPECT_FALSE(is_valid_profile_id(bad)) << bad;
}

}  // namespace
}  // namespace tessary
