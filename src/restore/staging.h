// A private folder of the restore (services/private_dir.h) whose removal also copes with what extraction
// restored inside it: folders without owner write permission and entries with the immutable or
// append-only flag. Before the folder is removed, those flags are cleared and owner permissions added;
// a parent without owner write (a home folder that a merge gave 0555) gets it for the removal and its
// mode back after.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "services/private_dir.h"

namespace tessary::restore {

class Staging {
 public:
  [[nodiscard]] static Result<Staging> create(std::string_view parent, std::string_view prefix);
  // In the temporary folder, prefix "tessary".
  [[nodiscard]] static Result<Staging> temp();

  Staging(Staging&&) noexcept = default;
  Staging& operator=(Staging&&) = delete;
  ~Staging();

  [[nodiscard]] const std::string& path() const { return dir_->path(); }
  // Removes the folder now (the destructor does the same and drops the answer): the failure text names
  // the folder. Either way the folder is no longer this object's.
  [[nodiscard]] Status remove();
  [[nodiscard]] std::string keep() &&;

 private:
  explicit Staging(PrivateDir dir) : dir_(std::move(dir)) {}
  std::optional<PrivateDir> dir_;
};

// Clears the immutable and append-only flags in the tree at path and gives its folders owner read, write
// and search, without following links; what it cannot change it leaves. Never fails.
void make_removable(const std::string& path);

}  // namespace tessary::restore
