// The full read-back of an archive file: what comes back equals the source's scan, where the scratch
// folder goes (beside the archive, or the internal disk while the backup drive is throttled), the space
// it asks for, that it never outlives the call; and the space pre-flight of the part read-backs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/apple_archive.h"
#include "archive/ram_parts.h"
#include "archive/readback.h"
#include "archive/scanner.h"
#include "platform/mounts.h"
#include "platform/temp_dir.h"
#include "services/throttle.h"
#include "services/work_progress.h"
#include "support/mount_namespace.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using readback::verify_contents_and_metadata;

// Plenty of room everywhere, except below short (when given), which has none.
platform::ScopedSpaceInfo::Query space_except(std::string short_prefix = "") {
  return [short_prefix](const std::string& path) -> IoResult<platform::SpaceInfo> {
    if (!short_prefix.empty() && path.starts_with(short_prefix)) return platform::SpaceInfo{0, 4096};
    return platform::SpaceInfo{uint64_t{1} << 40, 4096};
  };
}

// The log lines of the calling thread's work while it lives.
struct ReadbackLogLines {
  std::vector<std::string> lines;
  work_progress::Session session =
      work_progress::Session::with_sink([this](const std::string& line, bool log) {
        if (log) lines.push_back(line);
      });

  // The folder named by the read-back folder's clean-up line.
  [[nodiscard]] std::string cleaned_folder() const {
    for (const auto& l : lines) {
      auto at = l.find("Ordner: ");
      if (l.starts_with("Temporäre Rücklesedaten aufräumen") && at != std::string::npos)
        return l.substr(at + 8);
    }
    return "";
  }
};

// Names in folder that start with ".readback-full".
std::vector<std::string> readback_folders(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::string name = e.path().filename();
    if (name.starts_with(".readback-full")) out.push_back(name);
  }
  return out;
}

// Phases seen, from what the heartbeat and the changes report.
struct PhaseLines {
  std::vector<std::string> lines;
  work_progress::Session session =
      work_progress::Session::with_sink([this](const std::string& line, bool) { lines.push_back(line); });

  [[nodiscard]] bool saw(std::string_view phase) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(phase); });
  }
};

class FullReadback : public ::testing::Test {
 protected:
  testing::TempDir dir;
  platform::ScopedSpaceInfo room{space_except()};

  // A small tree archived with the real tool; its scan is the manifest.
  std::vector<ManifestEntry> archive_photos() {
    testing::write_file(dir / "src/Photos/a.txt", "alpha");
    testing::write_file(dir / "src/Photos/sub/b.bin", std::string(70000, 'b'));
    EXPECT_EQ(::symlink("a.txt", (dir / "src/Photos/link").c_str()), 0);
    EXPECT_EQ(::chmod((dir / "src/Photos/sub/b.bin").c_str(), 0640), 0);
    (void)::lsetxattr((dir / "src/Photos/a.txt").c_str(), "user.note", "v1", 2, 0);  // where supported
    EXPECT_TRUE(apple_archive::create(dir / "src/Photos", dir / "backup/Photos.aar"));
    auto manifest = backup::scan_with_activity(dir / "src/Photos", [](const backup::ScanActivity&) {});
    EXPECT_TRUE(manifest) << manifest.error().message;
    return manifest ? std::move(*manifest) : std::vector<ManifestEntry>{};
  }
};

TEST_F(FullReadback, ExtractedTreeEqualsTheSourceBesideTheArchive) {
  ASSERT_EQ(::mkdir((dir / "backup").c_str(), 0755), 0);
  auto manifest = archive_photos();
  ASSERT_EQ(manifest.size(), 5u);
  PhaseLines phases;
  auto found = verify_contents_and_metadata(dir / "backup/Photos.aar", "Photos", manifest);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), manifest.size());
  for (size_t i = 0; i < manifest.size(); ++i)
    EXPECT_EQ(readback_differences((*found)[i], manifest[i]), std::vector<std::string>{}) << manifest[i].p;
  // Throttle and gentle syncing are off: the read-back runs on the backup drive, and is gone afterwards.
  EXPECT_TRUE(phases.saw("Vollständige Rückleseprüfung auf dem Backup-Laufwerk"));
  EXPECT_TRUE(phases.saw("Vollständige Rückleseprüfung: Photos"));
  EXPECT_TRUE(phases.saw("Temporäre Rücklesedaten aufräumen"));
  EXPECT_TRUE(readback_folders(dir / "backup").empty());
}

TEST_F(FullReadback, FailuresLeaveNoFolderBehind) {
  ASSERT_EQ(::mkdir((dir / "backup").c_str(), 0755), 0);
  auto manifest = archive_photos();
  const std::string archive = dir / "backup/Photos.aar";
  std::vector<ManifestEntry> huge(2);
  huge[0].s = UINT64_MAX / 2 + 1;
  huge[1].s = UINT64_MAX / 2 + 1;
  struct Case {
    const char* name;
    std::string archive;
    std::string root;
    std::vector<ManifestEntry> manifest;
    std::string error;  // the whole text, or its end after "…"
  } cases[] = {
      {"root of the file system", "/", "Photos", manifest, "Archiv ohne übergeordnetes Verzeichnis"},
      {"empty path", "", "Photos", manifest, "Archiv ohne übergeordnetes Verzeichnis"},
      {"sizes beyond 64 bits", archive, "Photos", huge,
       "…mindestens 18446744073709551615 Bytes plus Reserve erforderlich"},
      {"wrong root", archive, "Other", manifest, "Archive root does not match selected target: Other"},
      {"missing archive", dir / "backup/none.aar", "Photos", manifest,
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = verify_contents_and_metadata(c.archive, c.root, c.manifest);
    ASSERT_FALSE(r) << c.name;
    if (c.error.starts_with("…"))
      EXPECT_TRUE(r.error().ends_with(c.error.substr(std::string("…").size())))
          << c.name << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_TRUE(readback_folders(dir / "backup").empty()) << c.name;
  }
}

TEST_F(FullReadback, ThrottledDriveKeepsTheReadbackWhenTheTemporaryFolderIsTheSameDevice) {
  ASSERT_EQ(::mkdir((dir / "backup").c_str(), 0755), 0);
  auto manifest = archive_photos();
  testing::TempDir tmp;  // on the same device as the archive
  platform::ScopedTempDir use_tmp(tmp.path());
  auto mount = platform::mount_id_of(dir / "backup");
  ASSERT_TRUE(mount);
  auto guard = throttle::activate_mount(*mount, 500, true);
  ASSERT_TRUE(guard) << guard.error();
  ReadbackLogLines log;
  auto found = verify_contents_and_metadata(dir / "backup/Photos.aar", "Photos", manifest);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(log.cleaned_folder().starts_with(dir / "backup/.readback-full-")) << log.cleaned_folder();
}

// The backup drive is the private /Volumes of the test, another device than the temporary folder.
class FullReadbackOnAVolume : public testing::MountNamespaceTest {};

TEST_F(FullReadbackOnAVolume, ThrottledDriveMovesTheReadbackToTheInternalDiskWhenItHasRoom) {
  testing::TempDir dir;
  testing::write_file(dir / "Docs/a.txt", "alpha");
  const std::string archive = "/Volumes/Docs.aar";
  {
    platform::ScopedSpaceInfo room(space_except());
    ASSERT_TRUE(apple_archive::create(dir / "Docs", archive));
  }
  auto manifest = backup::scan_with_activity(dir / "Docs", [](const backup::ScanActivity&) {});
  ASSERT_TRUE(manifest) << manifest.error().message;
  testing::TempDir tmp;
  platform::ScopedTempDir use_tmp(tmp.path());
  auto mount = platform::mount_id_of("/Volumes");
  ASSERT_TRUE(mount);

  for (bool gentle : {false, true}) {
    auto guard = throttle::activate_mount(*mount, gentle ? 0 : 500, gentle);
    ASSERT_TRUE(guard) << guard.error();
    {
      platform::ScopedSpaceInfo room(space_except());
      PhaseLines phases;
      auto found = verify_contents_and_metadata(archive, "Docs", *manifest);
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(found->size(), manifest->size());
      EXPECT_TRUE(phases.saw("Vollständige Rückleseprüfung über die interne SSD")) << gentle;
    }
    {
      // No room on the internal disk: back to the backup drive, without a message.
      platform::ScopedSpaceInfo room(space_except(tmp.path()));
      ReadbackLogLines log;
      auto found = verify_contents_and_metadata(archive, "Docs", *manifest);
      ASSERT_TRUE(found) << found.error();
      EXPECT_TRUE(log.cleaned_folder().starts_with("/Volumes/.readback-full-")) << log.cleaned_folder();
    }
    EXPECT_TRUE(readback_folders(tmp.path()).empty());
    EXPECT_TRUE(readback_folders("/Volumes").empty());
  }
}

TEST(ReadbackSpacePreflight, MemoryModePassesWithoutLookingAtTheDisk) {
  testing::TempDir tmp;
  platform::ScopedTempDir use_tmp(tmp.path());
  platform::ScopedSpaceInfo full(space_except(tmp.path()));
  {
    ram_parts::ScopedReadyOverride memory(true);
    EXPECT_TRUE(readback_space_preflight());
  }
  ram_parts::ScopedReadyOverride disk(false);
  auto r = readback_space_preflight();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            tmp.path() +
                ": Nicht genug freier Speicher: 0 Bytes verfügbar, mindestens 5368709120 Bytes plus "
                "Reserve erforderlich");
}

}  // namespace
}  // namespace tessary
