// Real backups for the restore tests: archives made by the archive tool from small trees, recorded with
// their true size and SHA-256 in a metadata.json under <target>/tessary/data/<timestamp>.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/apple_archive.h"
#include "common/sha256.h"
#include "platform/home_dir.h"
#include "services/operation_guard.h"
#include "store/metadata.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace tessary::testing {

// An LZFSE archive of source (its last component becomes the archive's root) at destination.
inline void make_archive(const std::string& source, const std::string& destination) {
  auto made = apple_archive::create(source, destination);
  ASSERT_TRUE(made) << made.error();
}

inline constexpr const char* kTimestamp = "20250301-140509";

class TestBackup {
 public:
  explicit TestBackup(std::string target, std::string profile_id = "standard")
      : target_(std::move(target)), data_dir_(target_ + "/tessary/data/" + kTimestamp) {
    meta_.profile_id = std::move(profile_id);
    meta_.profile_name = "Standard";
    meta_.timestamp = kTimestamp;
    meta_.hash_algorithm = "sha256";
    meta_.start_time = "01.03.2025 14:05:09";
    meta_.end_time = "01.03.2025 14:06:10";
    meta_.duration_seconds = 61;
    ::mkdir((target_ + "/tessary").c_str(), 0755);
    ::mkdir((target_ + "/tessary/data").c_str(), 0755);
    ::mkdir(data_dir_.c_str(), 0755);
  }

  // Archives source as the item whose path is item; the archive file is named archive.
  BackupItem& add(const std::string& item, const std::string& source, const std::string& archive = "") {
    const std::string name = archive.empty() ? "item" + std::to_string(meta_.items.size()) + ".aar" : archive;
    make_archive(source, data_dir_ + "/" + name);
    const std::string bytes = read_file(data_dir_ + "/" + name);
    meta_.items.push_back({item, name, sha256_hex(bytes), bytes.size(), bytes.size()});
    return meta_.items.back();
  }

  // An item whose archive holds one inventory file name with text.
  BackupItem& add_inventory(const std::string& item, const std::string& file_name, const std::string& text) {
    TempDir scratch;
    write_file(scratch / file_name, text);
    return add(item, scratch / file_name);
  }

  void write() const { write_file(data_dir_ + "/metadata.json", metadata_pretty(meta_)); }

  [[nodiscard]] const std::string& target() const { return target_; }
  [[nodiscard]] const std::string& data_dir() const { return data_dir_; }
  [[nodiscard]] BackupMetadata& meta() { return meta_; }
  [[nodiscard]] std::string archive_path(size_t i) const {
    return data_dir_ + "/" + meta_.items.at(i).archive;
  }

 private:
  std::string target_;
  std::string data_dir_;
  BackupMetadata meta_;
};

inline struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The names in a folder that begin with prefix (leftover staging folders).
inline std::vector<std::string> names_with_prefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string n = e->d_name; n.starts_with(prefix)) out.push_back(n);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A home folder and a target folder of one test, with the config and guard records kept in the test's
// own folders (the guard's apart, so that its lock file is no change of the test's tree).
class RestoreTest : public ::testing::Test {
 protected:
  RestoreTest() : home_dir_(t_ / "home"), state_(guard_records_.path()) {
    ::mkdir(home_.c_str(), 0700);
    ::mkdir(target_.c_str(), 0700);
  }

  TempDir t_;
  TempDir guard_records_;
  std::string home_ = t_ / "home";
  std::string target_ = t_ / "target";
  platform::ScopedHomeDir home_dir_;
  restore::ScopedGuardStateDir state_;
  StillProgressClock still_;  // no heartbeat event among the restore's, however slow the machine
};

}  // namespace tessary::testing
