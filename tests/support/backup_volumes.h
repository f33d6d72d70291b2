// Set-up shared by the tests that back folders up onto loop volumes.
#pragma once

#include <string>
#include <vector>

#include "support/mount_namespace.h"

namespace tessary::testing {

// A MountNamespaceTest that starts and ends with both cancellation flags clear.
class BackupVolumeTest : public MountNamespaceTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Mounts a btrfs volume at /Volumes/<name> for sources that a restore extracts back into (extraction
  // wants 2 GiB free); "" with a test failure added on error.
  std::string mount_source_volume(const std::string& name);
};

// Saves a profile store whose profile backs directories up onto target and reads none of the extra items
// (inventories, application settings).
void save_folders_profile(const std::string& target, const std::vector<std::string>& directories);

// Nested folders, an empty file and folder, a link, a hard link, xattrs, an ACL, a nodump flag and umlaut
// names below root; big is the content of Ordner/Tief/daten.bin.
void make_sample_tree(const std::string& root, const std::string& big);

}  // namespace tessary::testing
