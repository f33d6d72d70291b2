// The guard of a scratch folder whose contents may carry BSD flags, ACLs or closed permissions (archive
// extraction, decoded parts, metadata probes). Its end removes the folder in the visible phase
// "Temporäre Rücklesedaten aufräumen": a throttled removal first and, only when that fails, a repair
// pass that clears flags, ACLs and modes of what is left (never following a link), then the owned
// PrivateDir's own removal. Nothing is reported to the owner; a folder that resists even then stays and
// the PrivateDir logs it. Ends on the thread that drops it, reporting to that thread's progress.
#pragma once

#include <optional>
#include <string>

#include "services/private_dir.h"

namespace tessary {

class ReadbackDir {
 public:
  explicit ReadbackDir(restore::PrivateDir dir) : dir_(std::move(dir)) {}
  ReadbackDir(ReadbackDir&&) noexcept = default;
  ReadbackDir& operator=(ReadbackDir&&) = delete;
  ReadbackDir(const ReadbackDir&) = delete;
  ReadbackDir& operator=(const ReadbackDir&) = delete;
  ~ReadbackDir();

  [[nodiscard]] const std::string& path() const { return dir_->path(); }

 private:
  std::optional<restore::PrivateDir> dir_;
};

}  // namespace tessary
