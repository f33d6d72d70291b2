/*
 * Packs a small file from dir/src into an archive, hands it to read_inventory with the name the
 * root should have, and compares the text or the exact error. The reader's temporary folder is
 * pointed at tmp, apart from dir where sources and archives lie, so leftovers() sees just what the
 * reader left there. It is checked after success and refusal alike.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "archive/apple_archive.h"
#include "inventory/parsers.h"
#include "platform/temp_dir.h"
#include "support/temp_dir.h"

namespace tessary::restore {
namespace {

using testing::TempDir;

class ReadInventory : public ::testing::Test {
 protected:
  // An archive made by our archive tool of dir/src/<name>.
  std::string archive_of(const std::string& name) {
    std::string archive = dir / (name + ".aar");
    auto made = apple_archive::create(dir / ("src/" + name), archive);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method must
    // return the path.
    EXPECT_TRUE(made) << made.error();
    return archive;
  }

  // The folders left in the temporary folder the reader uses.
  size_t leftovers() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(tmp.path()), {}));
  }

  TempDir dir;
  TempDir tmp;
  // Must stay below tmp: its initialiser uses tmp.path(), and reverse destruction ends it before
  // the folder goes.
  platform::ScopedTempDir scoped{tmp.path()};
};

TEST_F(ReadInventory, ReadsTheOneFileAndLeavesNothingBehind) {
  testing::write_file(dir / "src/mas_apps.txt", "123  Keynote  (1.0)\n45  Pages  (2.0)\n");
  auto text = read_inventory(archive_of("mas_apps.txt"), "mas_apps.txt");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "123  Keynote  (1.0)\n45  Pages  (2.0)\n");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(ReadInventory, RefusesAnotherRootBeforeMakingAFolder) {
  testing::write_file(dir / "src/Brewfile", "brew \"wget\"\n");
  auto text = read_inventory(archive_of("Brewfile"), "homebrew_packages.txt");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Archive root does not match selected target: homebrew_packages.txt");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(ReadInventory, RefusesALinkOrAFolderInPlaceOfTheFile) {
  testing::write_file(dir / "secret", "123  Keynote  (1.0)\n");
  std::filesystem::create_directories(dir / "src");
  // The target holds a valid inventory, so a reader that followed the link would succeed and fail
  // the test.
  ASSERT_EQ(::symlink((dir / "secret").c_str(), (dir / "src/mas_apps.txt").c_str()), 0);
  auto linked = read_inventory(archive_of("mas_apps.txt"), "mas_apps.txt");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Inventory is not a regular file: mas_apps.txt");

  // A folder with the inventory's own name matches the requested root, which leaves its type as
  // the ground for refusal.
  testing::write_file(dir / "src/vscode_extensions.txt/inner", "a.b");
  auto folder = read_inventory(archive_of("vscode_extensions.txt"), "vscode_extensions.txt");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Inventory is not a regular file: vscode_extensions.txt");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(ReadInventory, RefusesTextThatIsNotUtf8) {
  // The bytes ff and fe occur nowhere in UTF-8, and the good first line does not save the text.
  testing::write_file(dir / "src/vscode_extensions.txt", "a.b\n\xff\xfe");
  auto text = read_inventory(archive_of("vscode_extensions.txt"), "vscode_extensions.txt");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace tessary::restore
