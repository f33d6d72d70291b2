/*
 * Removes a scratch folder when its guard ends, repairing protections only after the plain removal
 * has failed.
 */
#include "archive/readback_dir.h"

#include <fmt/format.h>

#include "common/text.h"
#include "services/protected_tree.h"
#include "services/throttle.h"
#include "services/work_progress.h"

namespace tessary {

ReadbackDir::~ReadbackDir() {
  // Moving from an optional leaves it engaged, so the empty path is what marks a moved-from guard.
  if (!dir_ || dir_->path().empty()) return;  // moved from
  {
    auto phase = work_progress::Phase::enter("Temporäre Rücklesedaten aufräumen");
    const std::string& path = dir_->path();
    work_progress::detail(fmt::format("Ordner: {}", text::lossy_utf8(path)), true);
    if (!throttle::remove_dir_all(path)) (void)backup::clear_protection(path, false);
  }
  dir_.reset();
}

}  // namespace tessary
