// The user's home folder: HOME when it is set and not empty, else the password database's entry.
// Tests point it elsewhere with a ScopedHomeDir.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::platform {

// None when no home folder can be found.
[[nodiscard]] std::optional<std::string> find_home_dir();

// find_home_dir(), or "/" when there is none.
[[nodiscard]] std::string home_dir();

// A "~" text as a path, the one expansion every module uses: "~" is home, "~/rest" is home joined with
// rest (an absolute rest, as in "~//x", replaces home: "/x"), any other text stays as it is.
[[nodiscard]] std::string expand_home(std::string_view text, std::string_view home);

// Makes both answer path for its lifetime (on every thread), then restores what was there.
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
