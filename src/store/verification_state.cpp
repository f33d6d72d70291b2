/*
 * Binds a successful verification to the exact files it checked. begin drops the old receipt and
 * takes the evidence; the caller then reads the archives and hands the same evidence to
 * record_success, which takes it again and stores a receipt only if both are equal. receipt_holds
 * later repeats the file checks and compares them with the stored evidence. The forms taking a
 * path open the folder and pass it on to the forms taking a DiskFolder.
 */
#include "store/verification_state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/file_read.h"
#include "common/json_stream.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/timefmt.h"
#include "services/durable.h"
#include "services/path_checks.h"
#include "services/throttle.h"

namespace tessary::verification_state {

namespace {

// The identities of the archives of metadata in dir; compact is the metadata's compact form.
Result<Evidence> identities(const DiskFolder& dir, const BackupMetadata& metadata, std::string_view compact) {
  // One failing archive fails the whole evidence, so a partial list is never compared or stored.
  Evidence e;
  e.metadata_sha256 = sha256_hex(compact);
  e.archives.reserve(metadata.items.size());
  for (const auto& item : metadata.items) {
    struct stat st {};
    // fstatat would stop at the NUL and examine a different file, so the name is refused with an
    // invalid-input error first.
    if (item.archive.find('\0') != std::string::npos)
      return fail_text(restore::io_error_text(
          IoError::custom(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte")));
    if (::fstatat(dir.fd(), item.archive.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail_text(restore::io_error_text(IoError::last()));
    // Since links are not followed above, a link in an archive's place is refused here even when
    // it points to a regular file.
    if (!S_ISREG(st.st_mode))
      return fail_text(fmt::format("{} ist keine reguläre Archivdatei", item.archive));
    // The change time is kept beside the modification time because a program can set the latter
    // back after an edit, while doing so updates the former.
    e.archives.push_back({item.archive, static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
                          static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                          static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int64_t>(st.st_ctim.tv_nsec)});
  }
  return e;
}

// The folder at a path for the path forms; its failure as the text a missing metadata.json gives.
Result<DiskFolder> folder_at(const std::string& dir) {
  auto folder = DiskFolder::open_path(dir);
  if (!folder) return fail_text("Error reading metadata: " + folder.error().text);
  return std::move(*folder);
}

// A key's position is the index the reading callbacks switch on, and the masks carry one bit per
// key. A new key therefore needs a case and a further bit as well, or it would fall into default.
constexpr std::string_view kIdentityKeys[] = {"archive",     "inode",   "size",      "modified",
                                              "modified_ns", "changed", "changed_ns"};
constexpr std::string_view kEvidenceKeys[] = {"metadata_sha256", "archives"};
constexpr std::string_view kReceiptKeys[] = {"version", "verified_at", "evidence"};

Status read_identity(json::Reader& in, ArchiveIdentity& a) {
  return in.read_record(kIdentityKeys, 0b1111111, json::Reader::Unknown::Skip, [&](size_t i) -> Status {
    switch (i) {
      case 0:
        return in.read_string(a.archive);
      case 1:
        a.inode = TRY(in.read_u64());
        return {};
      case 2:
        a.size = TRY(in.read_u64());
        return {};
      case 3:
        a.modified = TRY(in.read_i64());
        return {};
      case 4:
        a.modified_ns = TRY(in.read_i64());
        return {};
      case 5:
        a.changed = TRY(in.read_i64());
        return {};
      default:
        a.changed_ns = TRY(in.read_i64());
        return {};
    }
  });
}

// Each identity is read straight into the element just added; the reference is used only for that
// call, before the vector can grow again. When an element fails, e is left half filled, and
// parse_receipt returns the error instead of the receipt.
Status read_evidence(json::Reader& in, Evidence& e) {
  return in.read_record(kEvidenceKeys, 0b11, json::Reader::Unknown::Skip, [&](size_t i) -> Status {
    if (i == 0) return in.read_string(e.metadata_sha256);
    e.archives.clear();
    TRY_VOID(in.begin_array());
    while (TRY(in.next_element())) TRY_VOID(read_identity(in, e.archives.emplace_back()));
    return {};
  });
}

}  // namespace

// These names must match kIdentityKeys, or receipts written here could not be read back.
Json to_json(const ArchiveIdentity& a) {
  Json j = Json::object();
  j["archive"] = a.archive;
  j["inode"] = a.inode;
  j["size"] = a.size;
  j["modified"] = a.modified;
  j["modified_ns"] = a.modified_ns;
  j["changed"] = a.changed;
  j["changed_ns"] = a.changed_ns;
  return j;
}

Json to_json(const Evidence& e) {
  Json archives = Json::array();
  for (const auto& a : e.archives) archives.push_back(to_json(a));
  Json j = Json::object();
  j["metadata_sha256"] = e.metadata_sha256;
  j["archives"] = std::move(archives);
  return j;
}

Json to_json(const Receipt& r) {
  Json j = Json::object();
  j["version"] = static_cast<uint64_t>(r.version);
  j["verified_at"] = r.verified_at;
  j["evidence"] = to_json(r.evidence);
  return j;
}

Result<Receipt> parse_receipt(std::string_view text) {
  json::Reader in(text);
  Receipt r;
  TRY_VOID(in.read_record(kReceiptKeys, 0b111, json::Reader::Unknown::Skip, [&](size_t i) -> Status {
    switch (i) {
      case 0:
        // The bound makes the cast lossless. Without it 257 would turn into 1, the version
        // receipt_holds accepts.
        r.version = static_cast<uint8_t>(TRY(in.read_unsigned(255)));
        return {};
      case 1:
        return in.read_string(r.verified_at);
      default:
        return read_evidence(in, r.evidence);
    }
  }));
  TRY_VOID(in.finish());
  return r;
}

Result<Evidence> evidence(const DiskFolder& dir, const BackupMetadata& metadata) {
  TRY_VOID(validate_backup_metadata(metadata));
  {
    // Equal records give equal bytes; only records that differ need both forms compared. The fresh
    // copy is gone before the digest's form is built, so that at most two records are held at once.
    const BackupMetadata on_disk = TRY(load_backup_metadata(dir));
    // Records that differ as values but have the same compact form still pass, because the digest
    // covers only that form.
    if (!(on_disk == metadata) && metadata_compact(on_disk) != metadata_compact(metadata))
      return fail_text("Backup-Metadaten wurden während der Verifizierung verändert");
  }
  return identities(dir, metadata, metadata_compact(metadata));
}

Result<Evidence> begin(const DiskFolder& dir, const BackupMetadata& metadata) {
  const std::string name(kReceiptName);
  // Removing the name inside the open folder deletes a link itself, not its target. From here on a
  // failed or aborted verification leaves no old receipt to be believed.
  if (::unlinkat(dir.fd(), name.c_str(), 0) == 0) {
    // The removal must be durable before any archive is read.
    if (auto synced = throttle::sync_file(dir.fd(), dir.at()); !synced)
      return fail_text(restore::io_error_text(synced.error()));
  } else if (errno != ENOENT) {
    return fail_text("Altes Prüfergebnis konnte nicht zurückgesetzt werden: " +
                     restore::io_error_text(IoError::last()));
  }
  // The caller must keep this evidence for record_success; taking it afresh after reading would
  // miss changes made during the reading.
  return evidence(dir, metadata);
}

Result<std::optional<std::string>> record_success(const DiskFolder& dir, const BackupMetadata& metadata,
                                                  const Evidence& before) {
  // Neither a receipt nor a warning: with no archives there is nothing a receipt could vouch for.
  if (metadata.items.empty()) return std::optional<std::string>{};
  const Evidence now = TRY(evidence(dir, metadata));
  // An archive rewritten with the same length still shows here through its times or inode, and the
  // check fails instead of storing a receipt.
  if (now != before)
    return fail_text("Backup-Dateien wurden während der Verifizierung verändert; bitte erneut prüfen");
  Receipt receipt{1, timefmt::rfc3339_utc(std::chrono::system_clock::now()), before};
  // The archives have passed by now, so a failed write comes back as a warning inside a successful
  // result, not as an error.
  if (auto written = backup::atomic_write(dir.at(kReceiptName), json::compact(to_json(receipt))); !written)
    return std::optional<std::string>(
        "Prüfung erfolgreich, aber Prüfergebnis konnte nicht dauerhaft gespeichert werden: " +
        dir.shown(written.error()));
  return std::optional<std::string>{};
}

bool receipt_holds(const DiskFolder& dir, const BackupMetadata& metadata) {
  // Matches record_success, which stores nothing for an empty backup; a receipt found there anyway
  // does not count.
  if (metadata.items.empty()) return false;
  auto bytes =
      files::read_record(dir.fd(), std::string(kReceiptName), kItemRecordMaxBytes, dir.path_of(kReceiptName));
  if (!bytes) return false;
  auto receipt = parse_receipt(*bytes);
  // A receipt that parses can still be of another version or hold an unreadable time; both count
  // as no receipt.
  if (!receipt || receipt->version != 1 || !timefmt::parse_rfc3339(receipt->verified_at)) return false;
  auto current = identities(dir, metadata, metadata_compact(metadata));
  // Archives are compared in order, and a missing or irregular archive makes current an error,
  // which also gives false.
  return current && *current == receipt->evidence;
}

Result<Evidence> evidence(const std::string& dir, const BackupMetadata& metadata) {
  return evidence(TRY(folder_at(dir)), metadata);
}

// The folder is opened first, so when that fails the old receipt has not been touched.
Result<Evidence> begin(const std::string& dir, const BackupMetadata& metadata) {
  return begin(TRY(folder_at(dir)), metadata);
}

// The path is opened anew, so a folder swapped in since begin is judged by its own files, whose
// identities must equal those in before.
Result<std::optional<std::string>> record_success(const std::string& dir, const BackupMetadata& metadata,
                                                  const Evidence& before) {
  return record_success(TRY(folder_at(dir)), metadata, before);
}

// A folder that does not open gives false, in keeping with the other form, which reports no
// errors.
bool receipt_holds(const std::string& dir, const BackupMetadata& metadata) {
  auto folder = DiskFolder::open_path(dir);
  return folder && receipt_holds(*folder, metadata);
}

}  // namespace tessary::verification_state
