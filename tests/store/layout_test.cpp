/*
 * Tests where a profile's backups live below a target folder, and the two small JSON files kept
 * there. profile.json ties a root to one profile id: the first call of ensure_profile_manifest
 * writes it, later calls compare against it, and a refusal leaves the target as it was.
 * latest.json names a backup folder, so read_latest refuses a value that could not be a single
 * folder name. Tests that touch the disk each work in their own TempDir, and the manifest tests
 * compare error texts in full.
 */
#include "store/layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include "common/json.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

// The "standard" profile sits directly in the tessary folder; another id gets its own folder below
// profiles.
TEST(ProfileRoot, StandardAndOtherProfiles) {
  EXPECT_EQ(*profile_root("/Volumes/Backup/Mac", "standard"), "/Volumes/Backup/Mac/tessary");
  EXPECT_EQ(*profile_root("/Volumes/Backup/Mac", "profil-1-2"),
            "/Volumes/Backup/Mac/tessary/profiles/profil-1-2");
  // The id becomes a folder name, so a slash and ".." are refused along with capitals and an empty
  // id. 97 characters is one too many; the 96 checked after the loop just fit.
  for (std::string bad : {std::string("Standard"), std::string(""), std::string(97, 'a'), std::string("a/b"),
                          std::string("..")}) {
    auto r = profile_root("/Volumes/Backup/Mac", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Ungültige Profilkennung");
  }
  EXPECT_TRUE(profile_root("/t", std::string(96, 'a')));
}

BackupConfig profile(std::string id, std::string name) {
  BackupConfig c;
  c.profile_id = std::move(id);
  c.profile_name = std::move(name);
  return c;
}

TEST(ProfileManifestFile, FirstBackupWritesItLaterOnesOnlyCheck) {
  testing::TempDir dir;
  std::string root = dir / "target/tessary/profiles/profil-1-2";
  ASSERT_TRUE(ensure_profile_manifest(root, profile("profil-1-2", "Büro")));
  std::string text = testing::read_file(root + "/profile.json");
  // regex_match has to cover the whole text, so this also fixes the key order and rules out a
  // trailing newline. The time must be in UTC, with no fraction or one of three, six or nine
  // digits.
  std::regex form(
      "\\{\n  \"schema_version\": 1,\n  \"profile_id\": \"profil-1-2\",\n  \"profile_name\": \"Büro\",\n"
      "  \"created_at\": "
      "\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00\"\n\\}");
  EXPECT_TRUE(std::regex_match(text, form)) << text;

  // A renamed profile still matches; the file keeps its first name.
  ASSERT_TRUE(ensure_profile_manifest(root, profile("profil-1-2", "Zuhause")));
  EXPECT_EQ(testing::read_file(root + "/profile.json"), text);

  auto other = ensure_profile_manifest(root, profile("profil-9-9", "Fremd"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Das Backup-Ziel gehört zu einem anderen Profil");
}

TEST(ProfileManifestFile, RefusesForeignOrBrokenManifests) {
  testing::TempDir dir;
  // A schema version other than 1 is reported like a foreign id, even if the id itself matches.
  // Expected columns lie one past the last character read: the cut-off text has 20 characters and
  // fails at column 21.
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {R"({"schema_version":2,"profile_id":"standard","profile_name":"S","created_at":"x"})",
       "Das Backup-Ziel gehört zu einem anderen Profil"},
      {R"({"schema_version":1,"profile_id":"other","profile_name":"S","created_at":"x"})",
       "Das Backup-Ziel gehört zu einem anderen Profil"},
      {R"({"schema_version":1,"profile_id":"standard","profile_name":"S"})",
       "Ungültiges Profilmanifest: missing field `created_at` at line 1 column 64"},
      {R"({"schema_version":1,)",
       "Ungültiges Profilmanifest: EOF while parsing an object at line 1 column 21"},
      {R"({"schema_version":1.0,"profile_id":"standard","profile_name":"S","created_at":"x"})",
       "Ungültiges Profilmanifest: invalid type: floating point `1.0`, expected an unsigned integer at line "
       "1 column 22"},
  };
  for (const auto& c : cases) {
    std::string root = dir / "t/tessary";
    testing::write_file(root + "/profile.json", c.content);
    auto r = ensure_profile_manifest(root, profile("standard", "Standard"));
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error(), c.error);
    // The refused file must survive byte for byte, since it may describe someone else's backups.
    EXPECT_EQ(testing::read_file(root + "/profile.json"), c.content);
  }
  // Keys of its own are ignored.
  testing::write_file(
      dir / "t/tessary/profile.json",
      R"({"schema_version":1,"profile_id":"standard","profile_name":"S","created_at":"x","more":[1]})");
  EXPECT_TRUE(ensure_profile_manifest(dir / "t/tessary", profile("standard", "Standard")));
}

TEST(ProfileManifestFile, ChecksProfileBeforeTouchingTheTarget) {
  testing::TempDir dir;
  std::string root = dir / "t/tessary";
  EXPECT_EQ(ensure_profile_manifest(root, profile("Bad", "x")).error(), "Ungültige Profilkennung");
  // Three spaces would pass a plain length check for 1 to 80, so blanks alone must not count as a
  // name.
  EXPECT_EQ(ensure_profile_manifest(root, profile("standard", "   ")).error(),
            "Profilname muss zwischen 1 und 80 Zeichen lang sein");
  EXPECT_FALSE(std::filesystem::exists(dir / "t"));
}

TEST(ProfileManifestFile, AnExaminationFailureIsNotAMissingFile) {
  // A root that cannot be looked into must not receive a new manifest: it may belong to another profile.
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "t");
  std::string looping = dir / "t/loop";
  // The link names itself, so resolving it fails with a loop error instead of "not found".
  std::filesystem::create_symlink("loop", looping);
  auto r = ensure_profile_manifest(looping, profile("standard", "Standard"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), looping + ": a symbolic link on the backup disk, which is not followed");
  EXPECT_TRUE(std::filesystem::is_symlink(looping));
}

// The pointer is written compactly, while the same record goes through json::pretty for the
// indented form. The created_at text is stored as given, offset included.
TEST(LatestPointer, CompactFormAndReading) {
  testing::TempDir dir;
  std::string root = dir.path();
  ASSERT_TRUE(write_latest(root, "2025-03-01T15:06:10+01:00", "20250301-150509"));
  EXPECT_EQ(testing::read_file(root + "/latest.json"),
            R"({"created_at":"2025-03-01T15:06:10+01:00","latest":"20250301-150509"})");
  EXPECT_EQ(*read_latest(root), "20250301-150509");
  EXPECT_EQ(json::pretty(latest_record("2025-03-01T14:00:00+00:00", "20250301-150509")),
            "{\n  \"created_at\": \"2025-03-01T14:00:00+00:00\",\n  \"latest\": \"20250301-150509\"\n}");

  // In turn: a number instead of text, two names that would lead out of or below the folder,
  // cut-off JSON, and an array instead of an object.
  for (std::string bad : {R"({"latest":5})", R"({"latest":".."})", R"({"latest":"a/b"})", "[", R"(["x"])"}) {
    testing::write_file(root + "/latest.json", bad);
    EXPECT_FALSE(read_latest(root)) << bad;
  }
  EXPECT_FALSE(read_latest(dir / "nowhere"));
}

}  // namespace
}  // namespace tessary
