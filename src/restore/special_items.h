// The two gathered items of a backup: the Homebrew download cache and the Safari settings. Each archive
// is extracted into a private temporary folder, and each expected piece is copied beside its place in the
// home folder and merged there (copy_then_merge). The temporary folder is removed at the end; pieces
// merged before a failure stay.
#pragma once

#include <string>

#include "common/error.h"
#include "restore/merge.h"

namespace tessary {

// The archive's "Homebrew" or "cache" folder into ~/Library/Caches/Homebrew.
[[nodiscard]] Result<restore::MergeCounts> restore_homebrew_cache(const std::string& backup_dir,
                                                                  const std::string& archive,
                                                                  const std::string& home, bool overwrite);

// Up to eight entries of the archive's "safari_backup" folder, each to its own place in home.
[[nodiscard]] Result<restore::MergeCounts> restore_safari_settings(const std::string& backup_dir,
                                                                   const std::string& archive,
                                                                   const std::string& home, bool overwrite);

}  // namespace tessary
