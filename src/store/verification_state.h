// Verification receipts: data/<timestamp>/.verification.json records that every archive of a backup was
// read in full and matched its digest, bound to the state that was checked (the metadata's compact
// digest and each archive's lstat identity). Readers recompute that state, so any later change to the
// metadata's values or to an archive voids the receipt without anyone deleting it. begin removes the old
// receipt before anything can fail; record_success writes the new one with atomic_write. Both run on the
// verifying thread under the operation guard; readers run anywhere and see no receipt or a whole one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "store/disk_folder.h"
#include "store/metadata.h"

namespace tessary::verification_state {

inline constexpr std::string_view kReceiptName = ".verification.json";

// One archive's file identity as lstat reports it.
struct ArchiveIdentity {
  std::string archive;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified = 0;
  int64_t modified_ns = 0;
  int64_t changed = 0;
  int64_t changed_ns = 0;

  bool operator==(const ArchiveIdentity&) const = default;
};

struct Evidence {
  std::string metadata_sha256;            // of the metadata's compact form
  std::vector<ArchiveIdentity> archives;  // in the metadata's item order

  bool operator==(const Evidence&) const = default;
};

struct Receipt {
  uint8_t version = 1;
  std::string verified_at;  // RFC 3339, UTC as "+00:00"
  Evidence evidence;
};

[[nodiscard]] Json to_json(const ArchiveIdentity& identity);
[[nodiscard]] Json to_json(const Evidence& evidence);
[[nodiscard]] Json to_json(const Receipt& receipt);

// Every key required, unknown keys ignored, repeated keys and trailing data refused.
[[nodiscard]] Result<Receipt> parse_receipt(std::string_view text);

// The state of dir for metadata (which the caller loaded from dir): the metadata is validated and
// compared with a fresh load of dir/metadata.json, then every archive is lstat'ed. Reads no archive data.
[[nodiscard]] Result<Evidence> evidence(const DiskFolder& dir, const BackupMetadata& metadata);

// Removes the old receipt (flushing the folder when there was one), then returns the evidence.
[[nodiscard]] Result<Evidence> begin(const DiskFolder& dir, const BackupMetadata& metadata);

// Writes the receipt when the state still equals before. A value holding a text is a warning: the check
// stands but the receipt could not be stored. A backup without items gets no receipt.
[[nodiscard]] Result<std::optional<std::string>> record_success(const DiskFolder& dir,
                                                                const BackupMetadata& metadata,
                                                                const Evidence& before);

// Whether dir holds a receipt that still holds for metadata, which the caller has just loaded from
// dir/metadata.json and checked against the profile (so it is not read again here). Never reports errors.
[[nodiscard]] bool receipt_holds(const DiskFolder& dir, const BackupMetadata& metadata);

// The same for the folder at a path (links in it followed).
[[nodiscard]] Result<Evidence> evidence(const std::string& dir, const BackupMetadata& metadata);
[[nodiscard]] Result<Evidence> begin(const std::string& dir, const BackupMetadata& metadata);
[[nodiscard]] Result<std::optional<std::string>> record_success(const std::string& dir,
                                                                const BackupMetadata& metadata,
                                                                const Evidence& before);
[[nodiscard]] bool receipt_holds(const std::string& dir, const BackupMetadata& metadata);

}  // namespace tessary::verification_state
