// The user's home folder: HOME when it is set and not empty, else the password database's entry;
// none when neither gives one. Tests point it elsewhere with a ScopedHomeDir.
#pragma once

#include <optional>
#include <string>

namespace tessary::platform {

[[nodiscard]] std::optional<std::string> home_dir();

// Makes home_dir() answer path for its lifetime (on every thread), then restores what was there.
class ScopedHomeDir {
 public:
  explicit ScopedHomeDir(std::string path);
  ~ScopedHomeDir();
  ScopedHomeDir(const ScopedHomeDir&) = delete;
  ScopedHomeDir& operator=(const ScopedHomeDir&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace tessary::platform
