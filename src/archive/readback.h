// Read-back comparison: which properties of a manifest entry found again (in an archive stream or an
// extracted tree) differ from the recorded one, as fixed German labels in a fixed order; the full
// read-back of an archive file (extract its root into a private ".readback-full" folder, on the internal
// disk while the backup drive is throttled or synced gently and the temporary folder is another device
// with room, else beside the archive, and scan it); and the space check for the part read-backs.
// Everything runs on the calling thread and reports to its progress reporter. The read-back folder never
// outlives the call, whatever happens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/manifest_entry.h"

namespace tessary {

// Labels for every differing property of found against expected; empty when they match. Owner, group,
// change time, device and inode are not compared.
[[nodiscard]] std::vector<std::string> readback_differences(const ManifestEntry& found,
                                                            const ManifestEntry& expected);

// Ok when memory mode is available for the part read-backs, else when the temporary folder has room for
// 5 GiB of scratch data (plus the free-space reserve).
[[nodiscard]] Status readback_space_preflight();

}  // namespace tessary

namespace tessary::readback {

// Extracts the entry root of archive into a fresh read-back folder and returns the scanner's entries of
// it (relative paths and order as in a manifest). The caller compares them with manifest, whose sizes
// give the room the read-back asks for: their total + 2 GiB + a tenth of the total (saturating).
[[nodiscard]] Result<std::vector<ManifestEntry>> verify_contents_and_metadata(
    const std::string& archive, std::string_view root, const std::vector<ManifestEntry>& manifest);

}  // namespace tessary::readback
