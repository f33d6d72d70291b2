/*
 * Turns a set cancel flag into an error callers can propagate.
 */
#include "backup/cancel.h"

#include "services/cancel.h"

namespace tessary::backup {

Status cancelled() {
  if (any_cancelled()) return fail_text(kBackupAbgebrochen);
  return {};
}

}  // namespace tessary::backup
