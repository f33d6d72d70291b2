// A fresh folder under the temp folder, removed with everything in it when the object ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessary::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes a file (creating its parent folders) and returns its path.
std::string write_file(const std::string& path, const std::string& content);
[[nodiscard]] std::string read_file(const std::string& path);

// size bytes with little repetition (xorshift from seed), so compressed data stays close to its size.
[[nodiscard]] std::string noise(size_t size, uint32_t seed);

}  // namespace tessary::testing
