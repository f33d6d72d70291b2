// Read-back comparison: which properties of a manifest entry found again (in an archive stream or an
// extracted tree) differ from the recorded one, as fixed German labels in a fixed order.
// Pure code: no state, no threads, nothing on disk.
#pragma once

#include <string>
#include <vector>

#include "store/manifest_entry.h"

namespace tessary {

// Labels for every differing property of found against expected; empty when they match. Owner, group,
// change time, device and inode are not compared.
[[nodiscard]] std::vector<std::string> readback_differences(const ManifestEntry& found,
                                                            const ManifestEntry& expected);

}  // namespace tessary
