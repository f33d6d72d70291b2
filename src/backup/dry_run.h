// What a backup of some sources to a target would need, without writing anything: each source's size
// and archive name, the capacity plan's figures and whether the target has the space. Scans the live
// folders; takes no operation guard and no snapshot, and cancel flags left set by another operation do
// not stop it. Blocking, on the calling thread.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tessary {

// directories are home-relative texts.
[[nodiscard]] Result<Json> dry_run_backup(const std::string& target_path,
                                          const std::vector<std::string>& directories);

}  // namespace tessary
