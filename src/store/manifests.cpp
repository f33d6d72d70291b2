/*
 * Derives archive names and manifest paths, writes a manifest, and reads it back as a whole list
 * or record by record. Writer and readers all take their path from manifest_path_for, so the same
 * folder and archive name lead to the same file. manifest_matches is a lock-step comparison built
 * on each_stored_record. The readers fold every failure into nullopt or false, so a caller cannot
 * tell a missing file from a damaged one.
 */
#include "store/manifests.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <filesystem>

#include "common/file_read.h"
#include "common/json_stream.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/utf8.h"
#include "services/durable.h"

namespace tessary {

namespace restore {

// The hash covers the whole source, so sources that share a last component still get different
// names. Each code point adds exactly one character: "Ä b.TXT" gives the base "__b_txt". Without a
// last component the base is empty and the name starts with "-".
std::string archive_name_for(std::string_view source, std::string_view extension) {
  std::string base;
  if (auto last = paths::file_name(source)) {
    std::string name = text::lossy_utf8(*last);
    size_t i = 0;
    while (i < name.size() && base.size() < 60) {
      const utf8::Decoded d = utf8::decode(name, i);
      const char32_t c = d.code_point;
      i += d.length ? d.length : d.invalid_length;
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')
        base.push_back(static_cast<char>(c));
      else if (c >= 'A' && c <= 'Z')
        base.push_back(static_cast<char>(c - 'A' + 'a'));
      else
        base.push_back('_');
    }
  }
  return fmt::format("{}-{}.{}", base, sha256_hex(source), extension);
}

}  // namespace restore

std::string manifest_path_for(std::string_view inventories_dir, std::string_view archive) {
  return paths::join(paths::join(inventories_dir, "manifests"), fmt::format("{}.json", archive));
}

Status save_manifest(std::string_view inventories_dir, std::string_view archive,
                     const std::vector<ManifestEntry>& entries) {
  std::string path = manifest_path_for(inventories_dir, archive);
  auto parent = paths::parent(path);
  if (!parent) return fail_text("Missing manifest parent");
  if (!parent->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*parent, ec);
    if (ec) return fail_text(IoError::from_errno(ec.value()).text);
  }
  return backup::atomic_write_stream(
      path, [&](const backup::ByteSink& put) { return write_manifest(entries, put); });
}

std::optional<std::vector<ManifestEntry>> load_manifest(std::string_view inventories_dir,
                                                        std::string_view archive) {
  std::string path = manifest_path_for(inventories_dir, archive);
  auto file = files::open_record(AT_FDCWD, path, kManifestMaxBytes, path);
  if (!file) return std::nullopt;
  json::Reader in(file->fd());
  auto entries = read_manifest(in, file->size());
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

bool each_stored_record(std::string_view inventories_dir, std::string_view archive,
                        const std::function<bool(ManifestEntry& record)>& take) {
  std::string path = manifest_path_for(inventories_dir, archive);
  auto file = files::open_record(AT_FDCWD, path, kManifestMaxBytes, path);
  if (!file) return false;
  json::Reader in(file->fd());
  if (!in.begin_array()) return false;
  // take must copy or move out what it wants to keep, because the next read overwrites this
  // record.
  ManifestEntry record;  // its room is used again by every record
  for (;;) {
    auto more = in.next_element();
    if (!more) return false;
    if (!*more) break;
    if (!read_manifest_entry(in, record) || !take(record)) return false;
  }
  // take may have accepted every record by now and the answer still be false, so act on what it
  // gathered only after true.
  return in.finish().has_value();
}

bool manifest_matches(std::string_view inventories_dir, std::string_view archive,
                      const std::vector<ManifestEntry>& entries,
                      const std::function<bool(ManifestEntry& record, const ManifestEntry& entry)>& same) {
  size_t i = 0;
  const bool read = each_stored_record(inventories_dir, archive, [&](ManifestEntry& record) {
    // The bound is tested before the index is used: with 3 records and 2 entries the third call
    // sees i == 2 and stops the reading.
    return i < entries.size() && same(record, entries[i++]);
  });
  // Catches the opposite case: 2 records against 3 entries read without error but leave i at 2.
  return read && i == entries.size();
}

}  // namespace tessary
