/*
 * Turns the record of a backup into JSON text and back, and checks its content. Loading runs in
 * one direction: bounded read, UTF-8 check, strict parse, then validate_backup_metadata; a record
 * reaches the caller only when all four succeed. Parsing alone does not validate, so a caller of
 * parse_backup_metadata has to do that itself. Writing goes through metadata_text for both forms,
 * while to_json builds the same members as a tree; key tables, switches, to_json and metadata_text
 * must change together.
 */
#include "store/metadata.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <set>

#include "common/file_read.h"
#include "common/json_stream.h"
#include "common/sha256.h"
#include "common/text.h"
#include "services/path_checks.h"
#include "store/backup_config.h"

namespace tessary {

namespace {

// The position of a key here is the case number in read_backup_item, so the order of the two must
// stay the same.
constexpr std::string_view kItemKeys[] = {"path", "archive", "hash", "archive_size_bytes",
                                          "source_size_bytes"};

// A key's position is both its case number in read_metadata and its bit in kRequired. Bits 2 to 8
// are set there, so the two profile keys (0 and 1) and the three incremental ones (9 to 11) may be
// absent and keep their defaults. Inserting a key in the middle shifts both the cases and the
// bits.
constexpr std::string_view kMetadataKeys[] = {"profile_id",
                                              "profile_name",
                                              "timestamp",
                                              "items",
                                              "hash_algorithm",
                                              "total_source_size_bytes",
                                              "start_time",
                                              "end_time",
                                              "duration_seconds",
                                              "incremental_stats_version",
                                              "new_archive_size_bytes",
                                              "reused_archive_size_bytes"};

// Which of the metadata keys a record must carry (timestamp to duration_seconds).
constexpr uint64_t kRequired = 0b000111111100;

}  // namespace

// Fields are written straight into item as their keys turn up, so after a failure it can hold a
// mix of new and old values.
Status read_backup_item(json::Reader& in, BackupItem& item) {
  // Keys of its own that an item carries are ignored.
  return in.read_record(kItemKeys, 0b11111, json::Reader::Unknown::Skip, [&](size_t i) -> Status {
    switch (i) {
      case 0:
        return in.read_string(item.path);
      case 1:
        return in.read_string(item.archive);
      case 2:
        return in.read_string(item.hash);
      case 3:
        item.archive_size_bytes = TRY(in.read_u64());
        return {};
      default:
        item.source_size_bytes = TRY(in.read_u64());
        return {};
    }
  });
}

namespace {

// Unlike an item, the record itself refuses unknown keys, so a member added to the written form
// makes this reader reject the file until the key is listed above.
Status read_metadata(json::Reader& in, BackupMetadata& m) {
  return in.read_record(kMetadataKeys, kRequired, json::Reader::Unknown::Refuse, [&](size_t i) -> Status {
    switch (i) {
      case 0:
        return in.read_string(m.profile_id);
      case 1:
        return in.read_string(m.profile_name);
      case 2:
        return in.read_string(m.timestamp);
      case 3:
        // Each item is appended first and then filled in place. A failure leaves a half-read item
        // at the end of the list, which does no harm as parse_backup_metadata then drops the whole
        // record.
        TRY_VOID(in.begin_array());
        while (TRY(in.next_element())) TRY_VOID(read_backup_item(in, m.items.emplace_back()));
        return {};
      case 4:
        return in.read_string(m.hash_algorithm);
      case 5:
        m.total_source_size_bytes = TRY(in.read_u64());
        return {};
      case 6:
        return in.read_string(m.start_time);
      case 7:
        return in.read_string(m.end_time);
      case 8:
        m.duration_seconds = TRY(in.read_u64());
        return {};
      case 9:
        // The limit of 255 makes a larger number fail in the reader, so the cast cannot cut
        // anything off.
        m.incremental_stats_version = static_cast<uint8_t>(TRY(in.read_unsigned(255)));
        return {};
      case 10:
        m.new_archive_size_bytes = TRY(in.read_u64());
        return {};
      default:
        m.reused_archive_size_bytes = TRY(in.read_u64());
        return {};
    }
  });
}

// Compares whole components, not substrings: "a/../b" yields the piece ".." and answers true,
// while "a/..b" yields "a" and "..b" and answers false. A trailing slash only adds an empty last
// piece.
bool has_parent_piece(std::string_view path) {
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

Json to_json(const BackupItem& item) {
  Json j = Json::object();
  j["path"] = item.path;
  j["archive"] = item.archive;
  j["hash"] = item.hash;
  j["archive_size_bytes"] = item.archive_size_bytes;
  j["source_size_bytes"] = item.source_size_bytes;
  return j;
}

// Member order and number values here have to agree with metadata_text, which writes the same
// record without this tree.
Json to_json(const BackupMetadata& m) {
  Json items = Json::array();
  for (const auto& item : m.items) items.push_back(to_json(item));
  Json j = Json::object();
  j["profile_id"] = m.profile_id;
  j["profile_name"] = m.profile_name;
  j["timestamp"] = m.timestamp;
  j["items"] = std::move(items);
  j["hash_algorithm"] = m.hash_algorithm;
  j["total_source_size_bytes"] = m.total_source_size_bytes;
  j["start_time"] = m.start_time;
  j["end_time"] = m.end_time;
  j["duration_seconds"] = m.duration_seconds;
  j["incremental_stats_version"] = static_cast<uint64_t>(m.incremental_stats_version);
  j["new_archive_size_bytes"] = m.new_archive_size_bytes;
  j["reused_archive_size_bytes"] = m.reused_archive_size_bytes;
  return j;
}

namespace {

// The two written forms, built directly: a tree of the record first would cost many times its size.
// Both match json::pretty and json::compact of to_json byte for byte.
std::string metadata_text(const BackupMetadata& m, bool pretty) {
  std::string out;
  // Only a starting size for the buffer: escapes can make a string longer than counted, and the
  // buffer then grows as usual.
  size_t estimate = 512;
  for (const auto& item : m.items) estimate += item.path.size() + item.archive.size() + 256;
  out.reserve(estimate);
  // In the compact form this adds nothing, so the same sequence of calls serves both forms. In the
  // pretty form depth 3 gives a line break and six spaces.
  auto line = [&](int depth) {
    if (!pretty) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  // The comma goes before a member instead of after it, so the last member needs no special case;
  // only the first of each object passes first = true.
  auto key = [&](std::string_view k, int depth, bool first) {
    if (!first) out.push_back(',');
    line(depth);
    out.push_back('"');
    out.append(k);
    out.append(pretty ? "\": " : "\":");
  };
  auto text = [&](std::string_view k, std::string_view v, int depth, bool first = false) {
    key(k, depth, first);
    json::append_string(out, v);
  };
  auto number = [&](std::string_view k, uint64_t v, int depth) {
    key(k, depth, false);
    fmt::format_to(std::back_inserter(out), "{}", v);
  };
  out.push_back('{');
  text("profile_id", m.profile_id, 1, true);
  text("profile_name", m.profile_name, 1);
  text("timestamp", m.timestamp, 1);
  key("items", 1, false);
  out.push_back('[');
  for (size_t i = 0; i < m.items.size(); ++i) {
    const BackupItem& item = m.items[i];
    if (i) out.push_back(',');
    line(2);
    out.push_back('{');
    text("path", item.path, 3, true);
    text("archive", item.archive, 3);
    text("hash", item.hash, 3);
    number("archive_size_bytes", item.archive_size_bytes, 3);
    number("source_size_bytes", item.source_size_bytes, 3);
    line(2);
    out.push_back('}');
  }
  // The closing bracket gets its own line only after items; an empty list stays "[]" in the pretty
  // form too.
  if (!m.items.empty()) line(1);
  out.push_back(']');
  text("hash_algorithm", m.hash_algorithm, 1);
  number("total_source_size_bytes", m.total_source_size_bytes, 1);
  text("start_time", m.start_time, 1);
  text("end_time", m.end_time, 1);
  number("duration_seconds", m.duration_seconds, 1);
  number("incremental_stats_version", m.incremental_stats_version, 1);
  number("new_archive_size_bytes", m.new_archive_size_bytes, 1);
  number("reused_archive_size_bytes", m.reused_archive_size_bytes, 1);
  line(0);
  out.push_back('}');
  return out;
}

// The prefix of an error tells the stage that failed: reading (which includes bad UTF-8) or
// parsing. Validation errors are passed on without a prefix.
Result<BackupMetadata> load_metadata_at(int dirfd, const std::string& name, std::string_view shown) {
  auto bytes = files::read_record(dirfd, name, kItemRecordMaxBytes, shown);
  if (!bytes) return fail_text("Error reading metadata: " + bytes.error().text);
  if (!text::is_valid_utf8(*bytes))
    return fail_text("Error reading metadata: stream did not contain valid UTF-8");
  auto parsed = parse_backup_metadata(*bytes);
  if (!parsed) return fail_text("Error parsing metadata: " + parsed.error());
  TRY_VOID(validate_backup_metadata(*parsed));
  return parsed;
}

}  // namespace

std::string metadata_pretty(const BackupMetadata& metadata) {
  return metadata_text(metadata, true);
}

std::string metadata_compact(const BackupMetadata& metadata) {
  return metadata_text(metadata, false);
}

// The record is complete after read_metadata, but finish() still has to succeed, so text after the
// closing brace fails the parse.
Result<BackupMetadata> parse_backup_metadata(std::string_view text) {
  json::Reader in(text);
  BackupMetadata m;
  TRY_VOID(read_metadata(in, m));
  TRY_VOID(in.finish());
  return m;
}

Result<BackupMetadata> load_backup_metadata(const std::string& path) {
  // AT_FDCWD makes a relative path count from the current working directory.
  return load_metadata_at(AT_FDCWD, path, path);
}

Result<BackupMetadata> load_backup_metadata(const DiskFolder& backup) {
  // The file is named relative to the open folder's descriptor; the joined path goes along as the
  // shown name.
  return load_metadata_at(backup.fd(), "metadata.json", backup.path_of("metadata.json"));
}

// Later checks can rely on earlier ones within an item, but items are checked one after another: a
// bad hash in item 1 is reported before a duplicate between items 2 and 3.
Status validate_backup_metadata(const BackupMetadata& metadata) {
  if (!text::eq_ignore_ascii_case(metadata.hash_algorithm, "sha256"))
    return fail_text("Unsupported backup hash algorithm");
  std::set<std::string> archives;
  // Views into metadata.items, valid because the record is not changed during the loop. The
  // archive set needs strings of its own, as it stores lower-cased copies.
  std::set<std::string_view> paths;
  for (const auto& item : metadata.items) {
    if (!is_sha256_hex(item.hash)) return fail_text("Invalid SHA-256 for " + item.path);
    // Archive names collide regardless of case, so "Docs.x" and "docs.x" are duplicates, as they
    // would be one file on a volume that ignores case. Source paths are compared exactly.
    if (!archives.insert(text::to_lower(item.archive)).second || !paths.insert(item.path).second)
      return fail_text("Ambiguous backup: duplicate source or archive names; create a new backup");
    TRY_VOID(restore::validate_component(item.archive));
    // Stricter than the test for paths below: ".." is refused anywhere in an archive name, so
    // "a..b" fails here but is allowed as a path component.
    if (item.archive.find("..") != std::string::npos)
      return fail_text("Unsafe archive name in metadata: " + restore::debug_quoted(item.archive));
    // A JSON string can carry a NUL through an escape, and a C-style path would end there, naming
    // something other than the recorded source. Both cases share one message.
    if (item.path.empty() || item.path.find('\0') != std::string::npos)
      return fail_text("Empty source path in metadata");
    if (has_parent_piece(item.path))
      return fail_text("Path traversal detected in metadata path: " + restore::debug_quoted(item.path));
  }
  return {};
}

Status validate_backup_profile(const BackupMetadata& metadata, std::string_view profile_id) {
  // Checked first so that a malformed requested id gets its own message and not the one for a
  // foreign backup.
  if (!is_valid_profile_id(profile_id)) return fail_text("Ungültige Profilkennung");
  if (metadata.profile_id == profile_id || (profile_id == "standard" && metadata.profile_id.empty()))
    return {};
  return fail_text("Dieses Backup gehört zu einem anderen Profil");
}

}  // namespace tessary
