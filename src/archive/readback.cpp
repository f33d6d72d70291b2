/*
 * Labels the differences between a found entry and its recorded one, and separately unpacks an
 * archive to scan what comes out. The unpacking path works out its space need from the manifest,
 * picks a folder with that much room, extracts there and scans the result. Each step needs the one
 * before it, so an error in the extraction or the scan ends the call. The two halves share no
 * state; they meet only in the entry type.
 */
#include "archive/readback.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "archive/apple_archive.h"
#include "archive/ram_parts.h"
#include "archive/readback_dir.h"
#include "archive/scanner.h"
#include "common/path.h"
#include "common/saturating.h"
#include "common/text.h"
#include "platform/mounts.h"
#include "platform/name_form.h"
#include "platform/temp_dir.h"
#include "services/durable.h"
#include "services/private_dir.h"
#include "services/throttle.h"
#include "services/work_progress.h"

namespace tessary {
namespace {

constexpr std::string_view kProvenance = "com.apple.provenance";
constexpr std::string_view kQuarantine = "com.apple.quarantine";

// Takes the smaller name of the two maps at each step. With found {a, c} and expected {b, c}, a
// and b get labels because they are on one side only, and c gets one only if its values differ.
void attribute_labels(const ManifestEntry& found, const ManifestEntry& expected,
                      std::vector<std::string>& labels) {
  // One ordered pass over the union of both maps' names (std::map orders by bytes).
  auto f = found.xattrs.begin();
  auto e = expected.xattrs.begin();
  while (f != found.xattrs.end() || e != expected.xattrs.end()) {
    // Points at the key inside the map, so it stays valid after the iterator has moved on.
    const std::string* name;
    bool differs;
    bool both;
    if (e == expected.xattrs.end() || (f != found.xattrs.end() && f->first < e->first)) {
      name = &f->first;
      differs = true;
      both = false;
      ++f;
    } else if (f == found.xattrs.end() || e->first < f->first) {
      name = &e->first;
      differs = true;
      both = false;
      ++e;
    } else {
      name = &f->first;
      differs = f->second != e->second;
      both = true;
      ++f;
      ++e;
    }
    // Provenance is passed over in every case, quarantine only when both sides have it: its loss
    // or appearance still gets a label, a changed value does not.
    if (*name == kProvenance) continue;
    if (*name == kQuarantine && both) continue;
    if (differs) labels.push_back(fmt::format("Erweitertes Attribut {}", *name));
  }
}

}  // namespace

std::vector<std::string> readback_differences(const ManifestEntry& found, const ManifestEntry& expected) {
  std::vector<std::string> labels;
  // Paths that differ in bytes still match when name_spelling gives the same result for both;
  // equal paths skip those calls.
  if (found.p != expected.p && platform::name_spelling(found.p) != platform::name_spelling(expected.p))
    labels.emplace_back("Pfad");
  if (found.kind != expected.kind) labels.emplace_back("Dateityp");
  if (found.s != expected.s) labels.emplace_back("Dateigröße");
  if (found.hash != expected.hash) labels.emplace_back("Dateiinhalt (SHA-256)");
  if (found.link != expected.link) labels.emplace_back("Linkziel");
  if (found.mode != expected.mode) labels.emplace_back("Zugriffsmodus");
  if (found.m != expected.m || found.mn != expected.mn) labels.emplace_back("Änderungszeit");
  if (found.acl != expected.acl) labels.emplace_back("Zugriffsrechte (ACL)");
  if (found.flags != expected.flags) {
    labels.push_back(
        fmt::format("Dateiflags (erwartet 0x{:08x}, zurückgelesen 0x{:08x})", expected.flags, found.flags));
  }
  attribute_labels(found, expected, labels);
  return labels;
}

}  // namespace tessary

namespace tessary {

Status readback_space_preflight() {
  if (ram_parts::ready()) return {};
  return backup::require_free_space(platform::temp_dir(), 5ull << 30);
}

}  // namespace tessary

namespace tessary::readback {
namespace {

constexpr std::uint64_t kReadbackMargin = 2ull << 30;

// For 10 GiB of entries this asks for 10 + 2 + 1 = 13 GiB, for an empty manifest 2 GiB. Sums that
// would overflow stay at the maximum, so absurd sizes cannot wrap round to a small need.
std::uint64_t space_need(const std::vector<ManifestEntry>& manifest) {
  std::uint64_t total = 0;
  for (const auto& e : manifest) total = saturating_add(total, e.s);
  return saturating_add(saturating_add(total, kReadbackMargin), total / 10);
}

struct Place {
  std::string folder;
  const char* phase;
};

// The internal disk while the backup drive is throttled or synced gently and the temporary folder is
// another device with room; else beside the archive, when there is room there.
Result<Place> choose_place(const std::string& parent, std::uint64_t need) {
  if (throttle::limiter_for(parent) || throttle::gentle_sync_for(parent)) {
    // Another place is one the throttle does not cover: a different mount, not merely another st_dev.
    std::string temp = platform::temp_dir();
    // When one of these tests fails, including the one for room, its error is dropped and the
    // archive's own folder is tried next.
    if (platform::mount_id_of(temp) && !throttle::limiter_for(temp) && !throttle::gentle_sync_for(temp) &&
        backup::require_free_space(temp, need))
      return Place{temp, "Vollständige Rückleseprüfung über die interne SSD"};
  }
  // Here a lack of room is final, and its error reaches the caller.
  TRY_VOID(backup::require_free_space(parent, need));
  return Place{parent, "Vollständige Rückleseprüfung auf dem Backup-Laufwerk"};
}

}  // namespace

Result<std::vector<ManifestEntry>> verify_contents_and_metadata(const std::string& archive,
                                                                std::string_view root,
                                                                const std::vector<ManifestEntry>& manifest) {
  auto parent = paths::parent(archive);
  if (!parent) return fail_text("Archiv ohne übergeordnetes Verzeichnis");
  // A bare file name lies in the working folder.
  const std::string folder_of_archive = parent->empty() ? std::string(".") : std::move(*parent);
  Place place = TRY(choose_place(folder_of_archive, space_need(manifest)));
  // Declared before phase and so destroyed after it: the extraction phase has ended when the guard
  // opens its cleanup phase. Early returns below clean up the same way.
  ReadbackDir folder(TRY(restore::PrivateDir::create(place.folder, ".readback-full")));
  auto phase = work_progress::Phase::enter(place.phase);
  TRY_VOID(apple_archive::extract(archive, folder.path(), root));
  // The scan starts at the extracted root itself, so the scratch folder's name does not enter the
  // entries' paths.
  auto entries =
      backup::snapshot_with_phase(paths::join(folder.path(), root), "Vollständige Rückleseprüfung");
  if (!entries) return fail_text(std::move(entries.error().message));
  return std::move(*entries);
}

}  // namespace tessary::readback
