// The archive layer as the backup engine drives it, on a source volume and a target volume: scan a real
// tree, build its verified container on the target, record it in metadata.json, verify the stored backup
// both ways, spoil one byte, and extract the container again.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/apple_archive.h"
#include "archive/archive_digest.h"
#include "archive/ram_parts.h"
#include "archive/readback.h"
#include "archive/scanner.h"
#include "archive/segmented.h"
#include "archive/segmented_writer.h"
#include "archive/verify.h"
#include "platform/file_flags.h"
#include "platform/home_dir.h"
#include "platform/xattr.h"
#include "services/cancel.h"
#include "store/layout.h"
#include "store/metadata.h"
#include "support/mount_namespace.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

constexpr const char* kStamp = "20261216-090000";

// A tree with what a user folder holds: nested folders, an empty one, an empty file, a file of several
// MiB, a link, a hard-linked pair, attributes and a flag, and names that differ only in case or in
// Unicode form, which Linux file systems keep apart.
void make_tree(const std::string& root) {
  testing::write_file(root + "/notes.txt", "Einkaufsliste\n");
  testing::write_file(root + "/Notes.txt", "Andere Liste\n");
  testing::write_file(root + "/Projekt/a.txt", "gross\n");
  testing::write_file(root + "/projekt/a.txt", "klein\n");
  testing::write_file(root + "/Caf\xc3\xa9.txt", "NFC\n");
  testing::write_file(root + "/Cafe\xcc\x81.txt", "NFD\n");
  testing::write_file(root + "/empty.txt", "");
  testing::write_file(root + "/Fotos/2026/bild.raw", testing::noise(6u << 20, 1));
  testing::write_file(root + "/Fotos/2026/klein.jpg", testing::noise(70000, 2));
  testing::write_file(root + "/Fotos/Übersicht.md", "# Fotos\n");
  ASSERT_EQ(::mkdir((root + "/Leer").c_str(), 0750), 0);
  ASSERT_EQ(::symlink("Fotos/2026/klein.jpg", (root + "/zuletzt").c_str()), 0);
  ASSERT_EQ(::symlink("ziel-\xff", (root + "/kaputt").c_str()), 0);  // a target that is not UTF-8
  ASSERT_EQ(::link((root + "/notes.txt").c_str(), (root + "/notes-link.txt").c_str()), 0);
  ASSERT_TRUE(platform::set_xattr(root + "/Fotos/2026/klein.jpg", "color", "blue"));
  ASSERT_TRUE(platform::set_xattr(root + "/Fotos", "note", "folder note"));
  ASSERT_TRUE(platform::write_flags(root + "/empty.txt", platform::kUfNodump));
  ASSERT_EQ(::chmod((root + "/notes.txt").c_str(), 0640), 0);
}

// Every difference between two scans, one line per entry.
std::vector<std::string> tree_differences(const std::vector<ManifestEntry>& found,
                                          const std::vector<ManifestEntry>& expected) {
  std::vector<std::string> out;
  if (found.size() != expected.size())
    out.push_back(fmt::format("{} entries, expected {}", found.size(), expected.size()));
  for (size_t i = 0; i < found.size() && i < expected.size(); ++i) {
    auto labels = readback_differences(found[i], expected[i]);
    if (!labels.empty()) out.push_back(fmt::format("{}: {}", expected[i].p, fmt::join(labels, ", ")));
  }
  return out;
}

// Parts of a few MiB, so that the container has several and every reader crosses part boundaries;
// built and read in memory, or through the archive tool and the temporary folder.
struct Road {
  const char* name;
  bool memory;
};

class ArchiveEndToEnd : public testing::MountNamespaceTest, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    MountNamespaceTest::SetUp();
    BACKUP_CANCELLED = false;
    VERIFY_CANCELLED = false;
  }

  testing::TempDir home;
  platform::ScopedHomeDir home_scope{home.path()};
  ram_parts::ScopedReadyOverride memory{GetParam().memory};
  segmented::ScopedWriterSeams seams{
      {.ready = {}, .encode = {}, .memory_limit = 2u << 20, .disk_limit = 3u << 20}};
};

TEST_P(ArchiveEndToEnd, ScanBuildRecordVerifySpoilAndExtract) {
  const std::string source_volume =
      mount_volume("Daten", testing::VolumeFs::Ext4, 3ull << 30);  // extraction keeps 2 GiB free
  const std::string target =
      mount_volume("Backup", testing::VolumeFs::Btrfs, 3ull << 30);  // the build keeps 2 GiB free
  ASSERT_FALSE(source_volume.empty());
  ASSERT_FALSE(target.empty());

  // 1. Scan.
  const std::string source = source_volume + "/Dokumente";
  ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
  make_tree(source);
  if (HasFatalFailure()) return;
  auto manifest = backup::snapshot_with_phase(source, "Quelle erfassen");
  ASSERT_TRUE(manifest) << manifest.error().message;
  ASSERT_GE(manifest->size(), 10u);

  // 2. Build the verified container in the backup's data folder.
  auto root = profile_root(target, "standard");
  ASSERT_TRUE(root) << root.error();
  const std::string data = *root + "/data/" + kStamp;
  std::filesystem::create_directories(data);
  const std::string container = data + "/Dokumente.aarset";
  auto built = segmented::create(source, container, "Dokumente", *manifest);
  ASSERT_TRUE(built) << built.error();
  auto is_container = segmented::is_segmented(container);
  ASSERT_TRUE(is_container && *is_container);
  for (const auto& e : std::filesystem::directory_iterator(data))
    EXPECT_EQ(e.path().filename(), "Dokumente.aarset") << "left behind by the build";
  {
    int fd = ::open(container.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto index = segmented::index(fd);
    ::close(fd);
    ASSERT_TRUE(index) << index.error().text;
    EXPECT_GE(index->parts.size(), 3u);
  }

  // 3. Record it.
  auto digest = hash_file(container);
  ASSERT_TRUE(digest) << digest.error();
  struct stat st {};
  ASSERT_EQ(::stat(container.c_str(), &st), 0);
  uint64_t source_bytes = 0;
  for (const auto& e : *manifest) source_bytes += e.s;
  BackupMetadata metadata;
  metadata.profile_id = "standard";
  metadata.profile_name = "Standard";
  metadata.timestamp = kStamp;
  metadata.hash_algorithm = "sha256";
  metadata.items.push_back(
      {"~/Dokumente", "Dokumente.aarset", *digest, static_cast<uint64_t>(st.st_size), source_bytes});
  metadata.total_source_size_bytes = source_bytes;
  metadata.start_time = "16.12.2026 09:00:00";
  metadata.end_time = "16.12.2026 09:00:05";
  metadata.duration_seconds = 5;
  testing::write_file(data + "/metadata.json", metadata_pretty(metadata));

  // 4. Verify, one by one and in parallel.
  auto window = std::make_shared<testing::RecordingSink>();
  for (auto* verify : {&verify_backup_impl, &verify_backup_parallel_impl}) {
    auto r = verify(window, target, kStamp, "standard");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->success) << r->message;
    EXPECT_EQ(r->verified_files, 1u);
  }

  // 5. One spoilt byte inside the first part: both fail and name the archive.
  const off_t spot = 8 + 100;
  char byte = 0;
  {
    int fd = ::open(container.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pread(fd, &byte, 1, spot), 1);
    const char spoilt = static_cast<char>(byte ^ 0x01);
    ASSERT_EQ(::pwrite(fd, &spoilt, 1, spot), 1);
    ::close(fd);
  }
  for (auto* verify : {&verify_backup_impl, &verify_backup_parallel_impl}) {
    auto r = verify(window, target, kStamp, "standard");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->success);
    ASSERT_EQ(r->failed_files.size(), 1u);
    EXPECT_TRUE(r->failed_files[0].starts_with("Dokumente.aarset: Hash mismatch")) << r->failed_files[0];
  }
  testing::TempDir spoilt_out;
  auto refused = apple_archive::extract(container, spoilt_out.path(), "Dokumente");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Teilarchiv beschädigt: komprimierte Prüfsumme stimmt nicht"),
            std::string::npos)
      << refused.error();
  {
    int fd = ::open(container.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &byte, 1, spot), 1);
    ::close(fd);
  }

  // 6. Extract into a fresh folder on the source volume: the tree equals the source.
  const std::string restored = source_volume + "/Wiederhergestellt";
  ASSERT_EQ(::mkdir(restored.c_str(), 0700), 0);
  auto extracted = apple_archive::extract(container, restored, "Dokumente");
  ASSERT_TRUE(extracted) << extracted.error();
  auto again = backup::snapshot_with_phase(restored + "/Dokumente", "Rücklesen");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(tree_differences(*again, *manifest), std::vector<std::string>{});
  EXPECT_EQ(testing::read_file(restored + "/Dokumente/Fotos/2026/bild.raw"), testing::noise(6u << 20, 1));
}

INSTANTIATE_TEST_SUITE_P(Roads, ArchiveEndToEnd, ::testing::Values(Road{"Memory", true}, Road{"Disk", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessary
