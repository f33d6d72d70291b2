// A stand-in for a system tool: a shell script written into a test folder and installed in the tool
// table for the object's lifetime. Every run appends its arguments to a call log, which calls() reads
// (a run still writing its record is not among them yet).
#pragma once

#include <string>
#include <vector>

#include "platform/tool_path.h"

namespace tessary::testing {

class FakeTool {
 public:
  // body: the script's lines after the call is logged (POSIX sh; "$@" are the arguments).
  FakeTool(const std::string& dir, platform::Tool tool, const std::string& body);

  [[nodiscard]] const std::string& path() const { return path_; }
  // The argument vectors of every run so far, oldest first (without the program name).
  [[nodiscard]] std::vector<std::vector<std::string>> calls() const;

 private:
  std::string path_;
  std::string log_;
  platform::ScopedToolOverride override_;
};

// Writes an executable script (mode 0755) at path; the content is complete, shebang included.
void write_script(const std::string& path, const std::string& content);

}  // namespace tessary::testing
