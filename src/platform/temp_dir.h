// The system's temporary folder: TMPDIR when it is set and not empty, else /tmp. Tests point it elsewhere
// with a ScopedTempDir.
#pragma once

#include <optional>
#include <string>

namespace tessary::platform {

[[nodiscard]] std::string temp_dir();

// Makes temp_dir() answer path for its lifetime (on every thread), then restores what was there.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(std::string path);
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace tessary::platform
