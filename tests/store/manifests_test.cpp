/*
 * Checks how an archive's name and manifest path are derived, and how manifests survive the way to
 * disk and back. The naming tests compare plain strings. The file tests send lists from entries()
 * through save_manifest and load_manifest inside a temporary folder, and read or write the raw
 * JSON where the bytes matter. A load that cannot use its file gives an empty result, while a
 * failed save returns an error text.
 */
#include "store/manifests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/sha256.h"
#include "platform/file_flags.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using restore::archive_name_for;

// The base comes from the last real component: repeated and closing slashes are skipped, "/a/."
// still gives "a" and "/a/.." gives nothing. The digest covers the source text as passed, so even
// sources with an empty base get different names.
TEST(ArchiveName, BaseFromLastComponentAndDigestOfWholeText) {
  struct Case {
    std::string source;
    std::string base;
  } cases[] = {
      {"~/Documents", "documents"},
      {"/Volumes/Data/Documents", "documents"},
      {"~/Documents/", "documents"},
      {"/srv//My Files.old", "my_files_old"},
      {"~/Bilder_Ä-2024", "bilder__-2024"},  // one "_" per character, not per byte
      {"/", ""},
      {"", ""},
      {"///", ""},
      {".", ""},
      {"/a/..", ""},
      {"/a/.", "a"},
      {"~", "_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive_name_for(c.source, "aarset"), c.base + "-" + sha256_hex(c.source) + ".aarset")
        << c.source;
  }
  std::string long_name(70, 'X');
  EXPECT_EQ(archive_name_for("/" + long_name, "aarset").substr(0, 61), std::string(60, 'x') + "-");
  std::string accented;
  for (int i = 0; i < 70; ++i) accented += "é";
  // 70 accented letters are 140 bytes in UTF-8; a cut at 60 bytes would leave 30 underscores, so
  // this shows that the limit counts characters.
  EXPECT_EQ(archive_name_for("/" + accented, "aarset").substr(0, 61), std::string(60, '_') + "-");

  // The slash at the end changes the digest but not the base.
  EXPECT_NE(archive_name_for("~/Documents/", "aarset"), archive_name_for("~/Documents", "aarset"));
  EXPECT_NE(archive_name_for("/Volumes/X/Documents", "aarset"), archive_name_for("~/Documents", "aarset"));
}

TEST(ManifestPath, FolderManifestsAndJsonSuffix) {
  EXPECT_EQ(manifest_path_for("/r/inventories/20250301-140509", "docs-ab.aarset"),
            "/r/inventories/20250301-140509/manifests/docs-ab.aarset.json");
}

// Entry 0 is a folder with an empty path and no hash, the others are files. Entries 0, 3, 6 and so
// on have an extended attribute, so a list mixes records with and without one.
std::vector<ManifestEntry> entries(int n) {
  std::vector<ManifestEntry> out;
  for (int i = 0; i < n; ++i) {
    ManifestEntry e;
    e.p = i == 0 ? "" : "dir/file" + std::to_string(i) + " ü";
    e.kind = i == 0 ? "dir" : "file";
    e.s = static_cast<uint64_t>(i);
    e.hash = i == 0 ? "" : std::string(64, 'c');
    e.mode = i == 0 ? 040755 : 0100644;
    e.ino = 1000 + static_cast<uint64_t>(i);
    if (i % 3 == 0) e.xattrs["com.apple.x"] = std::string(64, 'd');
    out.push_back(e);
  }
  return out;
}

TEST(ManifestFiles, SaveCreatesFoldersAndLoadGivesTheSameEntries) {
  testing::TempDir dir;
  std::string inv = dir / "root/inventories/20250301-140509";
  auto list = entries(20);
  ASSERT_TRUE(save_manifest(inv, "docs.aarset", list));
  std::string text = testing::read_file(inv + "/manifests/docs.aarset.json");
  EXPECT_EQ(text, manifest_to_json(list));
  EXPECT_EQ(text.find_first_of(" \n"), text.find(" ü"));  // no white space but inside texts
  auto back = load_manifest(inv, "docs.aarset");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);

  // Saving again replaces the manifest whole.
  ASSERT_TRUE(save_manifest(inv, "docs.aarset", entries(2)));
  EXPECT_EQ(load_manifest(inv, "docs.aarset")->size(), 2u);

  ASSERT_TRUE(save_manifest(inv, "empty.aarset", {}));
  EXPECT_EQ(testing::read_file(inv + "/manifests/empty.aarset.json"), "[]");
  auto empty = load_manifest(inv, "empty.aarset");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ManifestFiles, LongManifestsOfUnevenRecordsLoadWhole) {
  // The list is sized from the first records; later, longer or shorter ones must not lose anything.
  testing::TempDir dir;
  // With false the entries from 1000 on are the longer ones, with true the first 1000 are, so a
  // size guessed from the first records is wrong in both directions.
  for (bool long_first : {false, true}) {
    auto list = entries(3000);
    for (size_t i = 0; i < list.size(); ++i)
      if ((i < 1000) == long_first) list[i].p += std::string(300, 'x');
    ASSERT_TRUE(save_manifest(dir.path(), "big.aarset", list));
    auto back = load_manifest(dir.path(), "big.aarset");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, list);
  }
}

TEST(ManifestFiles, UnusableManifestsLoadAsNothing) {
  testing::TempDir dir;
  std::string inv = dir.path();
  EXPECT_FALSE(load_manifest(inv, "missing.aarset"));
  std::string full = manifest_to_json(entries(5));
  // In turn: JSON cut in half, a byte that is not UTF-8, no JSON, an object instead of an array,
  // and a second array after the first.
  for (const std::string& text : {full.substr(0, full.size() / 2), std::string("[{\"p\":\"\xff\"}]"),
                                  std::string("not json"), std::string("{}"), full + full}) {
    testing::write_file(inv + "/manifests/bad.aarset.json", text);
    EXPECT_FALSE(load_manifest(inv, "bad.aarset")) << text;
  }
  std::filesystem::create_directories(inv + "/manifests/folder.aarset.json");
  EXPECT_FALSE(load_manifest(inv, "folder.aarset"));
}

TEST(ManifestFiles, AFailedSaveKeepsTheOlderManifest) {
  testing::TempDir dir;
  std::string inv = dir.path();
  ASSERT_TRUE(save_manifest(inv, "docs.aarset", entries(3)));
  std::string path = manifest_path_for(inv, "docs.aarset");
  ASSERT_TRUE(platform::write_flags(path, platform::kUfImmutable));
  // The flag is cleared before the result is asserted: ASSERT_FALSE leaves the test when it fails,
  // and the immutable file would then stay behind.
  auto r = save_manifest(inv, "docs.aarset", entries(7));
  ASSERT_TRUE(platform::write_flags(path, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), path + ": Operation not permitted (os error 1)");
  EXPECT_EQ(*load_manifest(inv, "docs.aarset"), entries(3));
}

TEST(ManifestFiles, FolderCreationErrorIsTheSystemText) {
  testing::TempDir dir;
  testing::write_file(dir / "inv", "a file where the folder should be");
  // "inv" is a regular file, so no folder can be made below it. This error has no path in front,
  // unlike that of a failed write.
  auto r = save_manifest(dir / "inv", "x.aarset", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace tessary
