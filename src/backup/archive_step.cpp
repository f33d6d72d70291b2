/*
 * Builds archives for a backup, proves that the source stayed the same meanwhile, and decides when
 * an earlier archive can stand in for a new one. A snapshot manifest is the shared yardstick: the
 * archive is made from it, a second scan of the source is compared with it, and reuse or resume
 * requires a stored manifest that agrees with it. New, linked and copied archives are first put
 * into a private folder beside the destination and then published. The classes with Ahead in their
 * names start work early and hand over its outcome once, through take() or matches(). The backup
 * ends in finish_frozen_backup, which checks the recorded archives before it writes the metadata.
 */
#include "backup/archive_step.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <set>
#include <unordered_set>

#include "archive/native_stream.h"
#include "archive/readback.h"
#include "archive/scanner.h"
#include "archive/segmented.h"
#include "archive/segmented_reader.h"
#include "archive/segmented_writer.h"
#include "archive/verify.h"
#include "backup/cancel.h"
#include "common/parallel_sort.h"
#include "common/path.h"
#include "common/saturating.h"
#include "common/text.h"
#include "services/durable.h"
#include "services/entry_access.h"
#include "services/path_checks.h"
#include "services/private_dir.h"
#include "services/throttle.h"
#include "services/work_progress.h"
#include "store/manifests.h"

namespace tessary::backup {

namespace {

constexpr size_t kMaxChangeLines = 10;

using text::shown;

// The folder a new file at path goes into; a bare name lies in the working folder.
std::optional<std::string> folder_of(const std::string& path) {
  auto p = paths::parent(path);
  if (!p) return std::nullopt;
  return p->empty() ? std::string(".") : std::move(*p);
}

// The sum saturates, so sizes too large for 64 bits end at the maximum and cannot wrap round to a
// small total. resume_candidate compares this same sum with the journal, so both uses must keep
// counting alike.
uint64_t source_size(const std::vector<ManifestEntry>& manifest) {
  uint64_t total = 0;
  for (const auto& e : manifest) total = saturating_add(total, e.s);
  return total;
}

// Adds 4096 bytes per entry to the file sizes, then a tenth of that, then the fixed headroom. Ten
// entries with 1,000,000 bytes give 1,040,960, plus 104,096 makes 1,145,056, and kArchiveHeadroom
// comes on top. Each step saturates, so an overflow asks for too much space rather than too
// little.
uint64_t space_need(const std::vector<ManifestEntry>& manifest) {
  const uint64_t s = saturating_add(source_size(manifest), saturating_mul(4096, manifest.size()));
  return saturating_add(saturating_add(s, s / 10), kArchiveHeadroom);
}

// An empty p stands for the source root itself, so it is shown as the bare source path with
// nothing joined to it.
std::string shown_entry(std::string_view source, const std::string& p) {
  return shown(p.empty() ? std::string(source) : paths::join(source, p));
}

// One attribute that readback_differences leaves out or compares only for presence.
bool attribute_differs(const ManifestEntry& a, const ManifestEntry& b, const std::string& name) {
  auto x = a.xattrs->find(name);
  auto y = b.xattrs->find(name);
  // Presence on one side only is a difference by itself. Past this test both iterators are at the
  // end or neither is, so checking x alone is enough before both are dereferenced.
  if ((x == a.xattrs.end()) != (y == b.xattrs.end())) return true;
  return x != a.xattrs.end() && x->second != y->second;
}

std::string change_text(const ManifestEntry& after, const ManifestEntry& before) {
  auto changes = readback_differences(after, before);
  for (const std::string name : {"com.apple.provenance", "com.apple.quarantine"})
    if (attribute_differs(after, before, name)) changes.push_back("Quellattribut " + name);
  // ChangeCheck::add comes here only for entries that compare unequal. If neither the readback
  // comparison nor the two attributes explain that, the difference lies in a field they do not
  // cover, and this general text keeps the line from being empty.
  if (changes.empty()) changes.emplace_back("Dateiidentität, Eigentümer oder Statuszeit");
  return fmt::format("{}", fmt::join(changes, ", "));
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += restore::debug_quoted(names[i]);
  }
  return out + "]";
}

// The first ten paths of from that are not in other, in byte order; only those ten are held.
std::vector<std::string> first_paths_missing(const std::vector<ManifestEntry>& from,
                                             const std::vector<ManifestEntry>& other) {
  // Both sets hold views into the callers' manifests, which avoids copying every path; the few
  // that remain become strings in the return statement, while the manifests still exist.
  std::unordered_set<std::string_view> in_other;
  in_other.reserve(other.size());
  for (const auto& e : other) in_other.insert(e.p);
  std::set<std::string_view> missing;
  for (const auto& e : from) {
    if (in_other.contains(e.p)) continue;
    missing.insert(e.p);
    // The set is ordered, so dropping the last element whenever an eleventh arrives leaves the ten
    // smallest paths seen so far, in whatever order from lists them.
    if (missing.size() > kMaxChangeLines) missing.erase(std::prev(missing.end()));
  }
  return {missing.begin(), missing.end()};
}

// The restored tree against the manifest, for a plain archive.
Status compare_readback(const std::string& archive, std::string_view root,
                        const std::vector<ManifestEntry>& restored,
                        const std::vector<ManifestEntry>& manifest) {
  // The count has to agree first, because the loops below pair the two lists by index and would
  // otherwise run past the shorter one.
  if (restored.size() != manifest.size())
    return fail_text(
        fmt::format("{}: Anzahl der Archiveinträge stimmt nicht: erwartet {}, zurückgelesen {}; fehlend: {}; "
                    "zusätzlich: {}",
                    shown(archive), manifest.size(), restored.size(),
                    quoted_list(first_paths_missing(manifest, restored)),
                    quoted_list(first_paths_missing(restored, manifest))));
  for (size_t i = 0; i < manifest.size(); ++i) {
    auto differences = readback_differences(restored[i], manifest[i]);
    if (differences.empty()) continue;
    const std::string label =
        manifest[i].p.empty() ? std::string(root) : fmt::format("{}/{}", root, manifest[i].p);
    return fail_text(fail(shown(archive), fmt::format("Archiv-Rückleseprüfung fehlgeschlagen bei {}: {}",
                                                      shown(label), fmt::join(differences, ", ")))
                         .message);
  }
  using Identity = std::pair<uint64_t, uint64_t>;
  // Maps each file identity in the manifest to the identity its first path got when restored.
  // Further paths with the same manifest identity must lead to the same restored file: if two
  // names share (1, 50) in the source but come back as (2, 7) and (2, 8), the link was lost and
  // the check fails.
  std::map<Identity, Identity> links;
  for (size_t i = 0; i < manifest.size(); ++i) {
    if (manifest[i].kind != "file") continue;
    const Identity found{restored[i].dev, restored[i].ino};
    auto [it, fresh] = links.emplace(Identity{manifest[i].dev, manifest[i].ino}, found);
    if (!fresh && it->second != found)
      return fail_text(fail(shown(archive), "Hardlink-Beziehung verloren").message);
  }
  return {};
}

}  // namespace

Status create_verified_archive(const std::string& source, const std::string& destination) {
  auto manifest = snapshot_with_phase(source, "Quelldateien lesen und prüfen");
  if (!manifest) return fail_text(std::move(manifest.error().message));
  return create_verified_archive_from_snapshot(source, destination, *manifest);
}

Status create_verified_archive_from_snapshot(const std::string& source, const std::string& destination,
                                             const std::vector<ManifestEntry>& manifest, bool drop_pages) {
  TRY_VOID(cancelled());
  const auto folder = folder_of(destination);
  if (!folder) return fail_text("Missing parent");
  TRY_VOID(require_free_space(*folder, space_need(manifest)));
  const auto root = paths::file_name(source);
  if (!root || !text::is_valid_utf8(*root)) return fail_text("Ungültige Quellwurzel");
  const restore::PrivateDir staging = TRY(restore::PrivateDir::create(*folder, ".archive"));
  // The archive grows under a name inside the private folder, so until publish runs nothing
  // appears at destination, whichever step before it fails or is cancelled.
  const std::string staged = paths::join(staging.path(), "archive");
  TRY_VOID(segmented::create(source, staged, *root, manifest));
  // This has to come after the archive is written and before it is published: a change made while
  // the files were being read is then still caught, and the archive is not put in place.
  TRY_VOID(ensure_unchanged(source, manifest, drop_pages));
  TRY_VOID(cancelled());
  return publish(staged, destination);
}

// before must be sorted by path in byte order, since add finds entries by binary search. seen_
// runs parallel to it, one flag per entry, and what is still false at the end was not met by the
// scan.
ChangeCheck::ChangeCheck(const std::vector<ManifestEntry>& before)
    : before_(before), seen_(before.size(), false) {}

// Keeps the lines of the smallest paths, at most eleven. The text comes as a function so that it
// is built only for a path that gets past the first test; with thousands of changes most would be
// thrown away again.
void ChangeCheck::note(const std::string& path, const std::function<std::string()>& change) {
  // One line more than shown tells that there are further changes.
  if (lines_.size() > kMaxChangeLines && path >= std::prev(lines_.end())->first) return;
  lines_.emplace(path, change());
  if (lines_.size() > kMaxChangeLines + 1) lines_.erase(std::prev(lines_.end()));
}

void ChangeCheck::add(ManifestEntry&& entry) {
  auto it = std::lower_bound(before_.begin(), before_.end(), entry.p,
                             [](const ManifestEntry& e, const std::string& p) { return e.p < p; });
  // A path is also reported as new when its entry was already matched, so a second entry with the
  // same path does not pass unnoticed. The flag is read last because it needs a valid iterator.
  if (it == before_.end() || it->p != entry.p || seen_[it - before_.begin()]) {
    note(entry.p, [] { return std::string("neu hinzugekommen"); });
    return;
  }
  // Marked before the comparison, so that a changed entry is reported as changed and not a second
  // time as removed by finish.
  seen_[it - before_.begin()] = true;
  if (*it != entry) note(entry.p, [&] { return change_text(entry, *it); });
}

// Must run after the last add, because only then does an unset flag mean that the path is gone.
// Success means that no line was noted.
Status ChangeCheck::finish(const std::string& source) {
  for (size_t i = 0; i < before_.size(); ++i)
    if (!seen_[i]) note(before_[i].p, [] { return std::string("entfernt"); });
  if (lines_.empty()) return {};
  std::vector<std::string> lines;
  for (const auto& [path, change] : lines_) {
    // Reaching this with ten lines already written means that note kept an eleventh, which is
    // replaced by the hint that there are more.
    if (lines.size() == kMaxChangeLines) {
      lines.emplace_back("Weitere Änderungen vorhanden.");
      break;
    }
    lines.push_back(fmt::format("{}: {}", shown_entry(source, path), change));
  }
  return fail_text(
      fmt::format("{}: Quelle während der Sicherung verändert. Schreibende Programme schließen und Backup "
                  "erneut starten.\n{}",
                  shown(source), fmt::join(lines, "\n")));
}

namespace {

constexpr const char* kRescanLabel = "Quelländerungen prüfen";

CachedPages pages_after(bool drop_pages) {
  return drop_pages ? CachedPages::Drop : CachedPages::Keep;
}

}  // namespace

Status ensure_unchanged(const std::string& source, const std::vector<ManifestEntry>& before,
                        bool drop_pages) {
  ChangeCheck check(before);
  // Entries go straight from the scan into the check, so only the differences are collected here.
  const EntrySink sink = [&](ManifestEntry&& e) { check.add(std::move(e)); };
  auto scanned = snapshot_with_phase(source, kRescanLabel, std::nullopt, &sink, pages_after(drop_pages));
  if (!scanned) return fail_text(std::move(scanned.error().message));
  return check.finish(source);
}

// scan_ is given a pointer to sink_, and sink_ reaches check_ through this. Both must therefore be
// constructed before scan_, and the object must stay at its address while the scan can deliver
// entries.
UnchangedAhead::UnchangedAhead(const std::string& source, const std::vector<ManifestEntry>& before,
                               bool drop_pages)
    : source_(source),
      before_(before),
      check_(before),
      sink_([this](ManifestEntry&& e) { check_.add(std::move(e)); }),
      scan_(source, std::nullopt, &sink_, pages_after(drop_pages)) {}

Status UnchangedAhead::take() {
  // A scan again after a failed scan ahead starts from a fresh check.
  std::optional<ChangeCheck> again;
  const EntrySink sink = [&](ManifestEntry&& e) {
    // Created with the first entry of a repeated scan. Going on with check_ would be wrong: paths
    // the failed scan had already delivered are marked as seen there and would now be reported as
    // new.
    if (!again) again.emplace(before_);
    again->add(std::move(e));
  };
  auto scanned = scan_.take(kRescanLabel, &sink);
  if (!scanned) return fail_text(std::move(scanned.error().message));
  return (again ? *again : check_).finish(source_);
}

namespace {

// A record of the source as it is: every field but the device number, which a snapshot gives anew.
bool same_as_recorded(ManifestEntry& record, const ManifestEntry& entry) {
  // Taking over the device number makes that field equal, so the complete comparison can be used
  // and fields added to it later are covered without a change here.
  record.dev = entry.dev;
  return record == entry;
}

}  // namespace

bool same_stored_version(std::string_view inventory_dir, std::string_view archive,
                         const std::vector<ManifestEntry>& current) {
  return manifest_matches(inventory_dir, archive, current, same_as_recorded);
}

namespace {

// Every field of the record but dev, as same_as_recorded compares them, each text with its length, into
// bytes for one update of the digest.
void add_record(Sha256& sha, const ManifestEntry& e, std::string& bytes) {
  bytes.clear();
  auto number = [&](uint64_t n) { bytes.append(reinterpret_cast<const char*>(&n), sizeof n); };
  auto text = [&](std::string_view t) {
    number(t.size());
    bytes.append(t);
  };
  text(e.p);
  number(e.s);
  text(e.kind);
  // The leading 1 or 0 tells a binary digest from a hash held as text, so the two forms cannot
  // produce the same bytes. The binary form has a fixed size and needs no length.
  if (const Sha256Digest* digest = e.hash.bytes()) {
    number(1);
    bytes.append(reinterpret_cast<const char*>(digest->data()), digest->size());
  } else {
    number(0);
    text(e.hash.str());
  }
  // The flag separates an entry without a link target from one whose target is empty.
  number(e.link ? 1 : 0);
  if (e.link) text(std::string_view(reinterpret_cast<const char*>(e.link->data()), e.link->size()));
  for (uint64_t n : {uint64_t{e.mode}, uint64_t{e.uid}, uint64_t{e.gid}, static_cast<uint64_t>(e.m),
                     static_cast<uint64_t>(e.mn), static_cast<uint64_t>(e.c), static_cast<uint64_t>(e.cn),
                     e.ino, uint64_t{e.flags}})
    number(n);
  number(e.xattrs->size());
  for (const auto& [name, digest] : e.xattrs) {
    text(name);
    text(digest);
  }
  text(e.acl.get());
  sha.update(bytes);
}

// Records are digested in groups of this many, and then the groups' digests in order, so that the new
// entries' groups can be digested side by side.
constexpr size_t kRecordGroup = 4096;

}  // namespace

// Starts reading and digesting the stored manifest at once, so that the caller can scan the source
// meanwhile. The thread uses members of this object, which must not go away before the join.
StoredVersionAhead::StoredVersionAhead(std::string inventory_dir, std::string archive)
    : inventory_dir_(std::move(inventory_dir)), archive_(std::move(archive)) {
  try {
    thread_ = std::thread([this] {
      Digest d;
      Sha256 group;
      Sha256 groups;
      std::string bytes;
      const bool read = each_stored_record(inventory_dir_, archive_, [&](ManifestEntry& record) {
        add_record(group, record, bytes);
        // After every 4096th record the group's digest goes into the outer one, and group is used
        // again for the next records. 10,000 records make groups of 4096, 4096 and 1808.
        if (++d.count % kRecordGroup == 0) groups.update(group.finish().data(), sizeof(Sha256Digest));
        // Returning false ends the reading early once the destructor has asked for it. Relaxed
        // order is enough, since the flag carries no other data and the join orders the results.
        return !stop_.load(std::memory_order_relaxed);
      });
      // Digests the last, incomplete group. With zero records or an exact multiple of 4096 there
      // is none, which agrees with the rounded-up group count in matches().
      if (d.count % kRecordGroup != 0) groups.update(group.finish().data(), sizeof(Sha256Digest));
      d.sha = groups.finish();
      // stored_ stays empty when the reading did not succeed, and matches() then answers false.
      if (read) stored_ = d;
    });
  } catch (const std::system_error&) {
    // No thread: matches() reads the manifest.
  }
}

// The flag is set before the join so that the wait is short. Without the join, destroying a
// running std::thread would end the process.
StoredVersionAhead::~StoredVersionAhead() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// The join makes stored_ readable here and leaves the thread unjoinable, so a second call takes
// the first branch and compares with the manifest directly.
bool StoredVersionAhead::matches(const std::vector<ManifestEntry>& current) {
  if (!thread_.joinable()) return same_stored_version(inventory_dir_, archive_, current);
  thread_.join();
  if (!stored_ || stored_->count != current.size()) return false;
  std::vector<Sha256Digest> digests((current.size() + kRecordGroup - 1) / kRecordGroup);
  // hardware_concurrency may return 0 when the number is unknown; the lower bound keeps the stride
  // of the loop below from being zero, which would never end.
  const size_t parts = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<std::function<void()>> jobs;
  // Job number part takes the groups part, part + parts, and so on. With three groups and two
  // parts, job 0 digests groups 0 and 2 and job 1 digests group 1. Each element of digests is thus
  // written by one job only, and no lock is needed.
  for (size_t part = 0; part < std::min(parts, digests.size()); ++part)
    jobs.emplace_back([&, part] {
      Sha256 group;
      std::string bytes;
      for (size_t g = part; g < digests.size(); g += parts) {
        const size_t end = std::min(current.size(), (g + 1) * kRecordGroup);
        for (size_t i = g * kRecordGroup; i < end; ++i) add_record(group, current[i], bytes);
        digests[g] = group.finish();
      }
    });
  run_side_by_side(jobs);
  Sha256 groups;
  // The order of the groups, not the order in which jobs finished, decides the outer digest; it
  // must equal the order in which the constructor's thread fed its groups.
  for (const Sha256Digest& digest : digests) groups.update(digest.data(), digest.size());
  return groups.finish() == stored_->sha;
}

// The result tells how the archive got there: false for a hard link, which shares the existing
// file's data, true for a copy with data of its own.
Result<bool> reuse_archive(const std::string& existing, const std::string& destination) {
  const auto folder = folder_of(destination);
  if (!folder) return fail_text("Missing parent");
  const restore::PrivateDir staging = TRY(restore::PrivateDir::create(*folder, ".reuse"));
  const std::string staged = paths::join(staging.path(), "archive");
  // Any failure of link leads to the copy, for instance when the two folders are on different file
  // systems, where hard links are impossible.
  const bool copied = ::link(existing.c_str(), staged.c_str()) != 0;
  if (copied) {
    if (auto r = throttle::copy_file(existing, staged); !r)
      return fail_text(fmt::format("{}: {}", shown(destination), r.error().text));
  }
  TRY_VOID(publish(staged, destination));
  return copied;
}

// A segmented archive is checked through its reader; any other is read back into a list of
// entries, which compare_readback then holds against the manifest.
Status verify_archive_source(const std::string& archive, std::string_view root,
                             const std::vector<ManifestEntry>& manifest) {
  if (TRY(segmented::is_segmented(archive))) {
    auto reader = TRY(segmented::open(archive));
    return native_stream::verify(*reader, root, manifest);
  }
  auto restored = TRY(readback::verify_contents_and_metadata(archive, root, manifest));
  return compare_readback(archive, root, restored, manifest);
}

// Only the first journal record with this source and archive counts. The size is compared first
// because it costs little, while same_stored_version has to consult the stored manifest. Nothing
// is hashed here, so the result is just a candidate.
std::optional<BackupItem> resume_candidate(std::string_view inventory_dir, std::string_view source,
                                           std::string_view archive,
                                           const std::vector<ManifestEntry>& manifest,
                                           const std::vector<BackupItem>& journal) {
  const BackupItem* entry = nullptr;
  for (const auto& item : journal)
    if (item.path == source && item.archive == archive) {
      entry = &item;
      break;
    }
  if (!entry || entry->source_size_bytes != source_size(manifest)) return std::nullopt;
  if (!same_stored_version(inventory_dir, archive, manifest)) return std::nullopt;
  return *entry;
}

Result<std::optional<BackupItem>> verified_resume_item(const std::string& data_dir,
                                                       std::string_view inventory_dir,
                                                       std::string_view source, std::string_view archive,
                                                       const std::vector<ManifestEntry>& manifest,
                                                       const std::vector<BackupItem>& journal) {
  auto candidate = resume_candidate(inventory_dir, source, archive, manifest, journal);
  if (!candidate) return std::nullopt;
  auto phase = work_progress::Phase::enter(
      fmt::format("Bereits geprüftes Archiv für Fortsetzung prüfen: {}", shown(source)));
  const bool passed = restore::verify_item(data_dir, *candidate).has_value();
  // A cancelled check also counts as not passed. Asking here returns the cancellation as an error,
  // where the next line would report merely that there is nothing to resume.
  TRY_VOID(cancelled());
  // A damaged or absent archive is no error for the caller: the empty result says that this source
  // cannot be resumed from the journal.
  if (!passed) return std::nullopt;
  return candidate;
}

namespace {

// The check started ahead for exactly this record, if any.
restore::VerifyAhead* check_ahead(ChecksAhead* ahead, const BackupItem& item) {
  if (!ahead) return nullptr;
  auto it = ahead->find(item.archive);
  // The whole record must be equal, not just the archive name. A check started for other recorded
  // values would prove nothing about this item, so the caller then runs verify_item.
  return it != ahead->end() && it->second->item() == item ? it->second.get() : nullptr;
}

}  // namespace

// An ahead of null is allowed and means that every archive is checked here. The first archive that
// fails ends the run, and metadata.json is not written.
Status finish_frozen_backup(const std::string& data_dir, const BackupMetadata& metadata, ChecksAhead* ahead) {
  TRY_VOID(validate_backup_metadata(metadata));
  if (metadata.items.empty()) return fail_text("Keine Daten für das Backup ausgewählt");
  for (const auto& item : metadata.items) {
    restore::VerifyAhead* check = check_ahead(ahead, item);
    TRY_VOID(check ? check->take() : restore::verify_item(data_dir, item));
  }
  TRY_VOID(cancelled());
  TRY_VOID(write_socket_report(data_dir));
  // Written last, so that this call leaves new metadata only after all archives passed and the
  // socket report succeeded.
  return atomic_write(paths::join(data_dir, "metadata.json"), metadata_pretty(metadata));
}

}  // namespace tessary::backup
