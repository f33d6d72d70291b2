// Paths near the length limit: what the source can hold, the backup, its verification and the restore
// can hold too, although the run reads the source through a longer private view and the restore
// extracts into a staging folder beside the item. Entries that cannot be backed up are refused under
// the user's own path, never under the view's.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/ram_parts.h"
#include "archive/readback.h"
#include "archive/scanner.h"
#include "archive/verify.h"
#include "backup/backup.h"
#include "platform/fd.h"
#include "platform/home_dir.h"
#include "restore/restore.h"
#include "support/as_nobody.h"
#include "support/backup_tree.h"
#include "support/backup_volumes.h"
#include "support/mount_namespace.h"
#include "support/recording_sink.h"
#include "support/same_tree.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

constexpr const char* kLongPathsTarget = "/Volumes/Backup";

// Creates, relative to open folders, the folders of rel below root and a file at its end holding
// content; rel may be longer than a path the system takes at once.
void make_deep_file(const std::string& root, const std::string& rel, const std::string& content) {
  platform::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir) << root;
  size_t start = 0;
  for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string name = rel.substr(start, slash - start);
    if (::mkdirat(dir.get(), name.c_str(), 0755) != 0) {
      ASSERT_EQ(errno, EEXIST) << name;
    }
    dir = platform::UniqueFd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir) << name;
  }
  platform::UniqueFd file(
      ::openat(dir.get(), rel.substr(start).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
  ASSERT_EQ(::write(file.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
}

// A path below base of exactly length bytes: folders of 200-byte names, then a file name that fills up.
std::string path_of_length(const std::string& base, size_t length, char tag) {
  std::string path = base;
  while (length - path.size() > 1 + 200 + 1 + 20) path += "/" + std::string(200, tag);
  path += "/";
  path += std::string(length - path.size(), 'f');
  return path;
}

class LongPaths : public BackupVolumeTest {
 protected:
  void SetUp() override {
    BackupVolumeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    volume_ = mount_source_volume("Daten");
    ASSERT_FALSE(volume_.empty());
    ASSERT_FALSE(mount_volume("Backup", VolumeFs::Btrfs, 32ull << 30).empty());
    user_ = volume_ + "/anna";
    source_ = user_ + "/Dokumente";
    ASSERT_EQ(::mkdir(user_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(source_.c_str(), 0755), 0);
    save_folders_profile(kLongPathsTarget, {source_});
  }

  // The user's folder and everything in it become the user's (uid 65534).
  void hand_to_user() { ASSERT_EQ(run_command({"chown", "-R", "65534:65534", user_}), 0); }

  Result<BackupMetadata> run() {
    return backup::create_backup_impl(kLongPathsTarget, {source_}, make_recording_sink(), false, std::nullopt,
                                      "standard");
  }

  TempDir home_;
  platform::ScopedHomeDir home_scope_{home_.path()};
  ram_parts::ScopedReadyOverride memory_{true};
  std::string volume_;
  std::string user_;
  std::string source_;
};

TEST_F(LongPaths, BackedUpVerifiedAndRestored) {
  const std::string longest = path_of_length(source_, 4070, 'a');
  const std::string shorter = path_of_length(source_, 4055, 'b');
  ASSERT_EQ(longest.size(), 4070u);
  write_file(longest, "ganz unten\n");
  write_file(shorter, "fast ganz unten\n");
  hand_to_user();
  auto backup = run();
  ASSERT_TRUE(backup) << backup.error();
  for (auto verify : {verify_backup_impl, verify_backup_parallel_impl}) {
    auto verified = verify(make_recording_sink(), kLongPathsTarget, backup->timestamp, "standard");
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_TRUE(verified->success) << verified->message;
  }

  const std::string original = volume_ + "/anna-vorher";
  ASSERT_EQ(::rename(user_.c_str(), original.c_str()), 0);
  ASSERT_EQ(::mkdir(user_.c_str(), 0755), 0);
  // The user restores their own backup (made as theirs) into their emptied folder.
  ASSERT_EQ(::chown(user_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(run_command({"chown", "-R", "65534:65534", std::string(kLongPathsTarget) + "/tessary"}), 0);
  const std::string backup_dir = std::string(kLongPathsTarget) + "/tessary/data/" + backup->timestamp;
  auto restored = as_nobody([&] {
    auto r = restore::restore_selected(backup_dir, {source_}, false, user_, nullptr);
    if (!r) return r.error();
    return fmt::format("restored {} errors {}", fmt::join(r->restored, ","), fmt::join(r->errors, ","));
  });
  EXPECT_EQ(restored, "restored " + source_ + " errors ");
  EXPECT_EQ(read_file(longest), "ganz unten\n");
  EXPECT_EQ(read_file(shorter), "fast ganz unten\n");
  expect_same_tree(source_, original + "/Dokumente");
}

TEST_F(LongPaths, RefusalsNameTheUsersPath) {
  struct Case {
    const char* name;
    std::function<std::string()> make;  // makes the entry; answers the start of the line that names it
    std::string says;
  };
  const Case cases[] = {
      {"a FIFO",
       [&] {
         const std::string p = source_ + "/rohr";
         EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0);
         return p + ": ";
       },
       "Nicht unterstützte Spezialdatei"},
      {"a name that is not UTF-8",
       [&] {
         write_file(source_ + "/caf\xe9", "x");
         return source_ + "/caf\uFFFD: ";
       },
       "Dateiname ist kein gültiges UTF-8"},
      {"a path longer than the system takes at once",
       [&] {
         const std::string rel = path_of_length("tief", 4200, 'c');
         make_deep_file(source_, rel, "x");
         return source_ + "/tief/";  // the first folder that cannot be reached at once, or an entry in it
       },
       "File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run_command({"rm", "-rf", source_}), 0);
    ASSERT_EQ(::mkdir(source_.c_str(), 0755), 0);
    const std::string named = c.make();
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(named), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("tessary-snapshot"), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace tessary::testing
