/*
 * Walks the sources once as they are on disk and answers one Json report of sizes and space. A
 * source that is not found becomes an item of zero bytes and an entry in missing, while a rejected
 * target or a failed scan ends the call with an error. The sources found are collected in spaces,
 * from which the plan is worked out after the loop.
 */
#include "backup/dry_run.h"

#include <sys/stat.h>

#include "archive/scanner.h"
#include "backup/capacity.h"
#include "backup/source_validation.h"
#include "backup/volumes.h"
#include "common/c_path.h"
#include "common/saturating.h"
#include "platform/home_dir.h"
#include "services/cancel.h"
#include "store/manifests.h"

namespace tessary {

Result<Json> dry_run_backup(const std::string& target_path, const std::vector<std::string>& directories) {
  // No cancel command is meant for a dry run.
  IgnoreCancelFlags ignore_cancel;
  const std::string home = platform::find_home_dir().value_or("");
  Json items = Json::array();
  Json missing = Json::array();
  std::vector<capacity::SourceSpace> spaces;
  std::uint64_t total = 0;

  for (const auto& d : directories) {
    const std::string p = backup::expand_home(d, home);
    struct stat st {};
    if (!check_c_path(p) || ::stat(p.c_str(), &st) != 0) {
      missing.push_back(d);
      Json item = Json::object();
      item["bytes"] = 0;
      item["exists"] = false;
      item["is_file"] = false;
      item["path"] = d;
      items.push_back(std::move(item));
      continue;
    }
    TRY_VOID(backup::validate_source_target(p, target_path));
    auto entries = backup::snapshot_with_phase(p, "Quelldateien lesen und prüfen");
    if (!entries) return fail_text(entries.error().message);
    const std::uint64_t bytes = capacity::total_size(*entries);
    // Each source counts as a completely new archive; no earlier backup lowers the estimate.
    spaces.push_back({capacity::estimate_new_bytes(bytes, entries->size()), capacity::kWorkspaceBytes});
    // Unlike the stat above, lstat looks at the path itself, so is_file is false for a link even
    // if it leads to a regular file.
    struct stat own {};
    if (::lstat(p.c_str(), &own) != 0) return fail_text(IoError::last().text);

    Json item = Json::object();
    // Named from the source text, as the backup names its archive ("~" stays "~").
    item["archive_name"] = restore::archive_name_for(d, "aarset");
    item["bytes"] = bytes;
    item["exists"] = true;
    item["is_file"] = S_ISREG(own.st_mode);
    item["path"] = d;
    items.push_back(std::move(item));
    total = saturating_add(total, bytes);
  }

  const std::uint64_t available = capacity::gib_to_bytes(get_free_space_gb(target_path));
  // One source estimated at 2 GiB requires 2 + 5 + 8 = 15 GiB; with no source found only the 8 GiB
  // reserve remains.
  const capacity::CapacityPlan plan = capacity::plan(spaces);
  Json out = Json::object();
  out["archive_format"] = "applearchive-lzfse";
  out["available_bytes"] = available;
  out["estimated_archive_bytes"] = plan.estimated_new_bytes;
  out["items"] = std::move(items);
  out["missing"] = missing;
  out["required_bytes_including_readback"] = plan.required_bytes;
  // A single missing source makes this false, however much space is free.
  out["sufficient_space"] = available >= plan.required_bytes && missing.empty();
  out["target_path"] = target_path;
  out["total_source_bytes"] = total;
  return out;
}

}  // namespace tessary
