/*
 * Tests saving and loading the license notes stored as license_data.json inside one inventory
 * folder. The fixture creates that folder for the standard profile below a temporary target, and
 * the tests then go through save_license_data and load_license_data or plant the file by hand. A
 * save replaces the whole list and needs the folder to exist, whereas a load takes a missing file
 * or folder as an empty list. Loading skips unknown keys but refuses malformed records, so loading
 * and saving again rewrites a file into its full form.
 */
#include "store/license_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tessary {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Must stay equal to the folder name spelled out in the fixture, or saves would no longer find the
// inventory.
constexpr const char* kTs = "20250301-140509";

// Members are initialised in the order they are declared, and each path builds on the one before,
// so target has to come first.
class LicenseDataTest : public ::testing::Test {
 protected:
  TempDir target;
  std::string inventory = target / "tessary/inventories/20250301-140509";
  std::string file = inventory + "/license_data.json";
  void SetUp() override { std::filesystem::create_directories(inventory); }
};

TEST_F(LicenseDataTest, SaveAndLoadRoundTrip) {
  // The list is free-form: an entirely empty entry and a second entry for the same app both have
  // to come back, in the same order, with quotes and line breaks intact.
  const std::vector<AppLicenseEntry> notes = {
      {"Zeichner Pro", "Erika Müller", "KEY-123 · 4", "gekauft 2024\n\"Rabatt\""},
      {"", "", "", ""},
      {"Zeichner Pro", "", "", ""},
  };
  ASSERT_TRUE(save_license_data(target.path(), kTs, notes, "standard"));
  auto loaded = load_license_data(target.path(), kTs, "standard");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, notes);
  // The first 40 characters reach two spaces into the indent of the second key, enough to pin the
  // two-space nesting and app_name as the first key.
  EXPECT_EQ(read_file(file).substr(0, 40), "[\n  {\n    \"app_name\": \"Zeichner Pro\",\n  ");
  EXPECT_FALSE(read_file(file).ends_with("\n"));

  // The second save replaces the first.
  const std::vector<AppLicenseEntry> second = {{"B", "", "", ""}, {"A", "x", "y", "z"}};
  ASSERT_TRUE(save_license_data(target.path(), kTs, second, "standard"));
  EXPECT_EQ(*load_license_data(target.path(), kTs, "standard"), second);

  ASSERT_TRUE(save_license_data(target.path(), kTs, {}, "standard"));
  // An empty list is still written out, so clearing the notes overwrites the old ones.
  EXPECT_EQ(read_file(file), "[]");
  EXPECT_TRUE(load_license_data(target.path(), kTs, "standard")->empty());
}

TEST_F(LicenseDataTest, FileIsPrivateAndALinkAtItsPlaceIsReplaced) {
  const std::string elsewhere = target / "elsewhere.json";
  write_file(elsewhere, "outside");
  // The link points to an existing file outside the inventory; writing through it would change
  // that file.
  std::filesystem::create_symlink(elsewhere, file);
  ASSERT_TRUE(save_license_data(target.path(), kTs, {{"App", "", "KEY", ""}}, "standard"));
  EXPECT_EQ(read_file(elsewhere), "outside");
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a leftover link and report on its target.
  // The mask 07777 keeps the permission and special bits and drops the file type.
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No staging folder is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(inventory), {}), 1);
}

TEST_F(LicenseDataTest, WriteErrorsGiveTheSystemErrorText) {
  // A non-empty directory at the file's place makes the write fail with EISDIR, whose number and
  // text must show up in the message.
  std::filesystem::create_directories(file + "/inside");
  EXPECT_EQ(save_license_data(target.path(), kTs, {{"A", "", "", ""}}, "standard").error(),
            "Error writing license data: Is a directory (os error 21)");
  for (const auto& e : std::filesystem::directory_iterator(inventory))
    EXPECT_EQ(e.path().filename(), "license_data.json");  // no staging folder left behind
}

TEST_F(LicenseDataTest, SaveWithoutInventoryFolderCreatesNothing) {
  // The first call names a timestamp without a folder. The second uses an existing timestamp under
  // a profile that has none, which shows that the lookup depends on the profile too.
  EXPECT_EQ(save_license_data(target.path(), "20250101-000000", {{"A", "", "", ""}}, "standard").error(),
            "Inventory directory not found");
  EXPECT_EQ(save_license_data(target.path(), kTs, {}, "other").error(), "Inventory directory not found");
  EXPECT_FALSE(std::filesystem::exists(target / "tessary/inventories/20250101-000000"));
  EXPECT_FALSE(std::filesystem::exists(target / "tessary/profiles"));
}

TEST_F(LicenseDataTest, LoadWithoutFileIsEmpty) {
  EXPECT_TRUE(load_license_data(target.path(), kTs, "standard")->empty());
  // Here even the inventory folder is absent, the case in which a save would fail.
  EXPECT_TRUE(load_license_data(target.path(), "19990101-000000", "standard")->empty());
}

// Bad arguments must be reported as such and not end up as the empty list or the "not found" error
// that a merely absent folder gives.
TEST_F(LicenseDataTest, ArgumentChecks) {
  EXPECT_EQ(load_license_data(target.path(), "..", "standard").error(), "Unsafe path component: \"..\"");
  EXPECT_EQ(save_license_data(target.path(), "a/b", {}, "standard").error(),
            "Unsafe path component: \"a/b\"");
  EXPECT_EQ(load_license_data(target.path(), kTs, "Standard").error(), "Ungültige Profilkennung");
  EXPECT_EQ(save_license_data(target.path(), kTs, {}, "").error(), "Ungültige Profilkennung");
}

TEST_F(LicenseDataTest, ReadingRules) {
  // For a refused text, error_part is a piece the message must contain after its fixed prefix.
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<AppLicenseEntry>> expected;  // none: "JSON parse error: ..."
    const char* error_part = "";
  };
  const Case cases[] = {
      {"only app_name", "[{\"app_name\":\"A\"}]", std::vector<AppLicenseEntry>{{"A", "", "", ""}}},
      {"unknown key", "[{\"notes\":\"n\",\"app_name\":\"A\",\"seat\":3}]",
       std::vector<AppLicenseEntry>{{"A", "", "", "n"}}},
      {"white space around", " \n[]\n ", std::vector<AppLicenseEntry>{}},
      {"missing app_name", "[{\"notes\":\"n\"}]", std::nullopt, "app_name"},
      {"repeated key", "[{\"app_name\":\"A\",\"app_name\":\"B\"}]", std::nullopt, "duplicate"},
      {"value not text", "[{\"app_name\":\"A\",\"notes\":1}]", std::nullopt, "line 1"},
      {"text after the array", "[] x", std::nullopt, "line 1"},
      {"object instead of array", "{}", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    auto loaded = load_license_data(target.path(), kTs, "standard");
    if (c.expected) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
      EXPECT_EQ(*loaded, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_TRUE(loaded.error().starts_with("JSON parse error: ")) << c.name << ": " << loaded.error();
      EXPECT_NE(loaded.error().find(c.error_part), std::string::npos) << c.name << ": " << loaded.error();
    }
  }
  // The byte 0xff cannot occur in UTF-8, so this counts as a read error and not as a JSON parse
  // error.
  write_file(file, "[\"\xff\"]");
  EXPECT_TRUE(
      load_license_data(target.path(), kTs, "standard").error().starts_with("Error reading license data: "));
}

// An entry has no place for a key it does not know, so "seat" is lost on the way, while the three
// absent fields are written out as empty strings.
TEST_F(LicenseDataTest, SavingALoadedListDropsUnknownKeys) {
  write_file(file, "[{\"app_name\":\"A\",\"seat\":3}]");
  auto loaded = load_license_data(target.path(), kTs, "standard");
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(save_license_data(target.path(), kTs, *loaded, "standard"));
  EXPECT_EQ(read_file(file),
            "[\n  {\n    \"app_name\": \"A\",\n    \"registered_name\": \"\",\n"
            "    \"license_key\": \"\",\n    \"notes\": \"\"\n  }\n]");
}

}  // namespace
}  // namespace tessary
