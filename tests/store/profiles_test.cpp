/*
 * Exercises the profile store through its commands, which load, change and save one configuration
 * file in the home folder. No store object is passed between these calls: what one command writes
 * is what the next one finds, so tests check a change by loading again. The tests also fix the
 * exact file text, the migration of an older flat file, the rules for ids and names, and that a
 * refused save leaves the file on disk as it was.
 */
#include "store/profiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/json.h"
#include "platform/home_dir.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

// Redirects the home folder to a temporary one for the length of a test, so that the commands do
// not work on the user's own configuration. Tests look at the file directly to tell what was
// stored from what a command returned.
class ProfileStoreTest : public ::testing::Test {
 protected:
  std::string config_path() const { return home_.path() + "/.tessary/config.json"; }
  void write_config(const std::string& text) { testing::write_file(config_path(), text); }
  std::string read_config() const { return testing::read_file(config_path()); }
  bool config_exists() const { return std::filesystem::exists(config_path()); }

  // A store with the default profile and one more, "Reise", that is not active.
  std::string two_profiles() {
    // EXPECT is used since the ASSERT macros return without a value and so do not compile in a
    // function that returns a string. If creating fails, the caller gets an empty id.
    EXPECT_TRUE(save_config(BackupConfig::defaults()));
    auto created = create_profile("Reise", false);
    EXPECT_TRUE(created);
    return created ? created->profile_id : std::string();
  }

  testing::TempDir home_;
  // Must come after home_: members are built in order of declaration and destroyed in reverse, so
  // the redirection has the folder's path at the start and ends before home_ is destroyed.
  platform::ScopedHomeDir scoped_{home_.path()};
};

TEST_F(ProfileStoreTest, WithoutAFileTheDefaultStoreIsUsedAndNothingWritten) {
  EXPECT_EQ(get_config_path(), config_path());
  auto list = list_profiles();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (std::vector<ProfileSummary>{{"standard", "Standard", true}}));
  EXPECT_EQ(*load_config(), BackupConfig::defaults());
  EXPECT_FALSE(std::filesystem::exists(home_ / ".tessary"));

  ASSERT_TRUE(save_config(BackupConfig::defaults()));
  ProfileStore expected;
  EXPECT_EQ(read_config(), expected.to_file_text());
}

TEST_F(ProfileStoreTest, FileFormIsPrettyWithKeysInOrder) {
  ProfileStore store;
  store.profiles[0].profile_name = "Büro\x01\"";
  EXPECT_EQ(store.to_file_text(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"active_profile_id\": \"standard\",\n"
            "  \"profiles\": [\n"
            "    {\n"
            "      \"profile_id\": \"standard\",\n"
            "      \"profile_name\": \"Büro\\u0001\\\"\",\n"
            "      \"target_volume\": \"\",\n"
            "      \"target_mount_source\": \"\",\n"
            "      \"target_directory\": \"\",\n"
            "      \"directories\": [\n"
            "        \"~/Documents\",\n"
            "        \"~/Desktop\"\n"
            "      ],\n"
            "      \"backup_homebrew\": true,\n"
            "      \"backup_mas\": true,\n"
            "      \"default_directories\": [],\n"
            "      \"language\": \"de\",\n"
            "      \"theme\": \"auto\",\n"
            "      \"backup_homebrew_cache\": false,\n"
            "      \"backup_safari_settings\": false,\n"
            "      \"backup_chrome_settings\": false,\n"
            "      \"backup_firefox_settings\": false,\n"
            "      \"keep_session_unlocked_during_backup\": false,\n"
            "      \"backup_vscode_settings\": true,\n"
            "      \"backup_chatgpt_settings\": true,\n"
            "      \"backup_codex_settings\": true,\n"
            "      \"throttle_enabled\": false,\n"
            "      \"throttle_mb_per_s\": 80,\n"
            "      \"gentle_sync\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(json::compact(ProfileSummary({"a", "Ä", false}).to_json()),
            R"({"id":"a","name":"Ä","active":false})");
}

// The older form is one flat profile without a version or list. load_config wraps it into a store
// of version 1, gives the empty id the value "standard" and writes the result back at once, so the
// key it does not know is lost from the file.
TEST_F(ProfileStoreTest, LegacyFileIsMigratedAndWrittenBack) {
  write_config(R"({"profile_id":"","target_volume":"/Volumes/B","target_directory":"","directories":["~/x"],
                   "backup_homebrew":false,"backup_mas":true,"unknown":1})");
  auto config = load_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->profile_id, "standard");
  EXPECT_EQ(config->target_volume, "/Volumes/B");
  auto stored = json::parse(read_config());
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["version"], 1);
  EXPECT_EQ((*stored)["active_profile_id"], "standard");
  EXPECT_EQ((*stored)["profiles"].size(), 1u);
  EXPECT_EQ((*stored)["profiles"][0]["directories"], Json::array({"~/x"}));
  EXPECT_FALSE((*stored)["profiles"][0].contains("unknown"));
}

// Reading and saving must fail with the same text, and the file must keep its bytes, so that a
// store which cannot be understood is not replaced by defaults. A version of 1.0 is refused
// although its value is 1. A text with a profile list but no version is an error too, not an older
// file to migrate.
TEST_F(ProfileStoreTest, BrokenStoresFailEveryCommand) {
  std::string profile = BackupConfig::defaults().to_json().dump();
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"version":2,"active_profile_id":"standard","profiles":[)" + profile + "]}",
       "Ungültige Profilkonfiguration"},
      {R"({"version":1,"active_profile_id":"standard","profiles":[]})", "Ungültige Profilkonfiguration"},
      {R"({"version":1,"active_profile_id":"other","profiles":[)" + profile + "]}",
       "Aktives Backup-Profil fehlt"},
      {R"({"version":1.0,"active_profile_id":"standard","profiles":[)" + profile + "]}",
       "invalid value for `version`: floating point, expected an unsigned 32-bit integer"},
      {R"({"active_profile_id":"standard","profiles":[)" + profile + "]}", "missing field `version`"},
  };
  for (const auto& c : cases) {
    write_config(c.text);
    EXPECT_EQ(list_profiles().error(), c.error) << c.text;
    EXPECT_EQ(load_config().error(), c.error);
    EXPECT_EQ(save_config(BackupConfig::defaults()).error(), c.error);
    EXPECT_EQ(read_config(), c.text);
  }
  write_config("{");
  EXPECT_FALSE(list_profiles());
}

TEST_F(ProfileStoreTest, StoredEmptyIdIsStandardInMemoryOnly) {
  BackupConfig p = BackupConfig::defaults();
  p.profile_id = "";
  std::string text =
      R"({"version":1,"active_profile_id":"standard","profiles":[)" + p.to_json().dump() + "]}";
  write_config(text);
  EXPECT_EQ(load_config()->profile_id, "standard");
  // Filling in the id does not by itself cause a write, unlike the migration of the older form.
  EXPECT_EQ(read_config(), text);
}

// The link .tessary points to itself, so resolving a path below it ends in ELOOP. That must not be
// mistaken for a missing file, for which the defaults are used.
TEST_F(ProfileStoreTest, AnUnreadableConfigurationIsAnErrorNotADefault) {
  // A folder that loops cannot be examined: the user's profiles must not be replaced by defaults.
  std::filesystem::create_symlink(".tessary", home_ / ".tessary");
  auto list = list_profiles();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(save_config(BackupConfig::defaults()));
  EXPECT_TRUE(std::filesystem::is_symlink(home_ / ".tessary"));
}

TEST_F(ProfileStoreTest, CreateLeavesTheActiveProfile) {
  std::string id = two_profiles();
  EXPECT_EQ(id.rfind("profil-", 0), 0u);
  EXPECT_TRUE(is_valid_profile_id(id));
  // The profile in use stays the same until select_profile changes it, and that choice is stored,
  // as the last check of this test shows.
  EXPECT_EQ(load_config()->profile_id, "standard");
  auto list = *list_profiles();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], (ProfileSummary{id, "Reise", false}));

  auto selected = select_profile(id);
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->profile_name, "Reise");
  EXPECT_EQ(load_config()->profile_id, id);
}

// The flag decides the start values: true copies the settings of the active profile, here the only
// one, while false takes the defaults even when the active profile differs from them. Blanks
// around the name are dropped.
TEST_F(ProfileStoreTest, CreateCopiesOrStartsFromDefaults) {
  BackupConfig mine = BackupConfig::defaults();
  mine.target_volume = "/Volumes/T";
  mine.throttle_enabled = true;
  mine.throttle_mb_per_s = 10;
  ASSERT_TRUE(save_config(mine));
  auto copy = create_profile("  Kopie  ", true);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->profile_name, "Kopie");
  EXPECT_EQ(copy->target_volume, "/Volumes/T");
  EXPECT_EQ(copy->throttle_mb_per_s, 10u);
  auto fresh = create_profile("Neu", false);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->target_volume, "");
  EXPECT_NE(fresh->profile_id, copy->profile_id);
}

TEST_F(ProfileStoreTest, NamesAreCheckedAndCompared) {
  two_profiles();
  const std::string exists = "Ein Profil mit diesem Namen existiert bereits";
  EXPECT_EQ(create_profile("  standard ", false).error(), exists);
  EXPECT_EQ(create_profile("REISE", false).error(), exists);
  // The name is trimmed before it is measured, so three blanks have length 0.
  EXPECT_EQ(create_profile("   ", false).error(), "Profilname muss zwischen 1 und 80 Zeichen lang sein");
  EXPECT_EQ(create_profile(std::string(81, 'x'), false).error(),
            "Profilname muss zwischen 1 und 80 Zeichen lang sein");
  std::string eighty;
  // 80 letters, but 160 bytes: the limit of 80 counts characters.
  for (int i = 0; i < 80; ++i) eighty += "ä";
  EXPECT_TRUE(create_profile(eighty, false));

  ASSERT_TRUE(rename_profile("standard", "Ärger"));
  EXPECT_TRUE(create_profile("ärger", false)) << "non-ASCII letters are compared as they are";
}

TEST_F(ProfileStoreTest, UniqueIdsCountUpWhileTaken) {
  ProfileStore store;
  store.profiles.push_back(BackupConfig::defaults());
  store.profiles.back().profile_id = "profil-5-7";
  // A free id is taken as it is. Otherwise numbers from 2 up are appended until one is free: with
  // "profil-5-7" and "profil-5-7-2" taken, the result is "profil-5-7-3".
  EXPECT_EQ(unique_profile_id(store, "profil-1-7"), "profil-1-7");
  EXPECT_EQ(unique_profile_id(store, "profil-5-7"), "profil-5-7-2");
  store.profiles.push_back(BackupConfig::defaults());
  store.profiles.back().profile_id = "profil-5-7-2";
  EXPECT_EQ(unique_profile_id(store, "profil-5-7"), "profil-5-7-3");
  EXPECT_TRUE(is_valid_profile_id(profile_id_base()));
}

TEST_F(ProfileStoreTest, RenameSelectDeleteRules) {
  std::string id = two_profiles();
  EXPECT_EQ(rename_profile("Bad!", "x").error(), "Ungültige Profilkennung");
  EXPECT_EQ(rename_profile(id, "standard").error(), "Ein Profil mit diesem Namen existiert bereits");
  EXPECT_EQ(rename_profile("profil-0-0", "Neu").error(), "Backup-Profil nicht gefunden");
  // The profile's own name does not count as taken, otherwise changing only its case from "Reise"
  // would fail.
  ASSERT_TRUE(rename_profile(id, "  REISE "));
  EXPECT_EQ((*list_profiles())[1].name, "REISE");

  EXPECT_EQ(select_profile("").error(), "Ungültige Profilkennung");
  EXPECT_EQ(select_profile("profil-0-0").error(), "Backup-Profil nicht gefunden");

  EXPECT_EQ(delete_profile("Bad!").error(), "Ungültige Profilkennung");
  // Two profiles exist here, so this is refused for being active and not for being the last.
  EXPECT_EQ(delete_profile("standard").error(), "Aktives Backup-Profil kann nicht gelöscht werden");
  EXPECT_EQ(delete_profile("profil-0-0").error(), "Backup-Profil nicht gefunden");
  ASSERT_TRUE(delete_profile(id));
  EXPECT_EQ(list_profiles()->size(), 1u);
  // With one profile left, even an unknown id gets the last-profile text.
  EXPECT_EQ(delete_profile("profil-0-0").error(), "Das letzte Backup-Profil kann nicht gelöscht werden");
}

TEST_F(ProfileStoreTest, SaveConfigRules) {
  std::string id = two_profiles();
  BackupConfig c = *load_config();
  c.throttle_enabled = false;
  c.throttle_mb_per_s = 0;
  // The rate is checked only while throttling is on; 0 may be stored as long as it is off.
  ASSERT_TRUE(save_config(c));
  EXPECT_EQ(load_config()->throttle_mb_per_s, 0u);
  c.throttle_enabled = true;
  EXPECT_EQ(save_config(c).error(), "Durchsatzbegrenzung muss zwischen 1 und 5000 MB/s liegen");
  c.throttle_mb_per_s = 5000;
  EXPECT_TRUE(save_config(c));

  std::string before = read_config();
  BackupConfig unknown = BackupConfig::defaults();
  unknown.profile_id = "profil-0-0";
  EXPECT_EQ(save_config(unknown).error(), "Backup-Profil nicht gefunden");
  EXPECT_EQ(read_config(), before);

  // An empty id saves the profile "standard"; the name is not compared with others on save.
  BackupConfig blank = BackupConfig::defaults();
  blank.profile_id = "";
  blank.profile_name = "Reise";
  ASSERT_TRUE(save_config(blank));
  EXPECT_EQ(load_config()->profile_name, "Reise");
  EXPECT_EQ(load_config()->profile_id, "standard");
  (void)id;
}

}  // namespace
}  // namespace tessary
