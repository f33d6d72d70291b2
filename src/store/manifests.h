// Manifest files (inventories/<timestamp>/manifests/<archive>.json, one compact JSON array of
// ManifestEntry) and the archive names they are keyed by. Saving streams the records through
// atomic_write, so a reader sees the old manifest or the new one whole; loading parses the file in one
// pass through a fixed buffer. Runs on the calling thread; a failed save leaves any older manifest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/manifest_entry.h"

namespace tessary {

namespace restore {

// "{base}-{sha256 of source}.{extension}", base being the source's last component mapped to at most
// 60 characters of a-z, 0-9, '-' and '_'. Pure; never fails.
[[nodiscard]] std::string archive_name_for(std::string_view source, std::string_view extension);

}  // namespace restore

// A manifest holds one entry per file of its source, each a few hundred bytes (a few KiB with a long path,
// link target, attributes and ACL): 4 GiB is a million entries of 4 KiB, or ten million ordinary ones.
// Loading holds about twice the file's size.
inline constexpr uint64_t kManifestMaxBytes = uint64_t{4} << 30;

// {inventories}/manifests/{archive}.json
[[nodiscard]] std::string manifest_path_for(std::string_view inventories_dir, std::string_view archive);

// Writes the entries, in the given order, creating the manifests folder as needed.
[[nodiscard]] Status save_manifest(std::string_view inventories_dir, std::string_view archive,
                                   const std::vector<ManifestEntry>& entries);

// The entries in file order; none when the manifest is missing, unreadable or breaks the record rules.
[[nodiscard]] std::optional<std::vector<ManifestEntry>> load_manifest(std::string_view inventories_dir,
                                                                      std::string_view archive);

// Hands each record of the manifest saved for archive to take, in file order, one at a time in the same
// room; false when the manifest is missing, unreadable or breaks the record rules, or take answers false.
[[nodiscard]] bool each_stored_record(std::string_view inventories_dir, std::string_view archive,
                                      const std::function<bool(ManifestEntry& record)>& take);

// Whether the manifest saved for archive holds as many records as entries, each matching the entry at
// its place by same(record, entry) (which may change the record); false when the manifest is missing,
// unreadable, breaks the record rules or differs. Reads the file once, one record at a time, holding none.
[[nodiscard]] bool manifest_matches(
    std::string_view inventories_dir, std::string_view archive, const std::vector<ManifestEntry>& entries,
    const std::function<bool(ManifestEntry& record, const ManifestEntry& entry)>& same);

}  // namespace tessary
