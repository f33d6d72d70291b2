// The backup engine's cancellation check point: either process-wide flag stops the run.
#pragma once

#include "common/error.h"

namespace tessary::backup {

// "Backup abgebrochen" while BACKUP_CANCELLED or VERIFY_CANCELLED is set.
[[nodiscard]] Status cancelled();

}  // namespace tessary::backup
