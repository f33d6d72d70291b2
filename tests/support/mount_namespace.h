// A test fixture that runs its test inside a private mount namespace (each ctest case is its own process),
// with a private tmpfs on /Volumes and sparse loop images (btrfs or ext4) mounted under /Volumes/<name>.
// Every mount vanishes with the process; a /Volumes folder the fixture had to make on the host is removed
// when the last test using it ends, also when it is killed. The test is skipped, with the reason, only when
// the kernel refuses loop devices; any other failure of the set-up fails it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tessary::testing {

enum class VolumeFs { Ext4, Btrfs, Exfat, Xfs };

// Runs argv (argv[0] looked up in PATH) with its output captured; returns the exit status (-1 when it could
// not run) and appends the output to *output when given.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr);

class MountNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes a sparse image of size bytes, formats it and mounts it at /Volumes/<name>; returns the mount point,
  // or "" with a test failure added. btrfs needs at least 128 MiB, xfs 300 MiB. exFAT (no hard links) is
  // mounted through FUSE, since the kernel may lack a FAT driver.
  std::string mount_volume(const std::string& name, VolumeFs fs, std::uint64_t size = 128ull << 20);

  // Unmounts /Volumes/<name> (the mount point folder stays); false with a test failure added on error.
  bool unmount_volume(const std::string& name);

  // Like mount_volume, at an existing folder anywhere (label: the file system's label).
  std::string mount_image_at(const std::string& point, const std::string& label, VolumeFs fs,
                             std::uint64_t size = 128ull << 20);

  [[nodiscard]] const std::string& images_dir() const { return images_.path(); }

  // The user that owns everything on the exFAT volumes mounted from now on (exFAT has no owners: a desktop
  // mounts a stick for the user who plugs it in).
  unsigned exfat_owner = 0;

 private:
  TempDir images_;
  int root_lock_ = -1;
  int keeper_pipe_ = -1;
  int keeper_ = -1;
  bool in_namespace_ = false;
  std::vector<std::string> mounted_;
  int image_count_ = 0;
};

}  // namespace tessary::testing
