// Runs a program with an argument vector (no shell) and captures its standard output and error; the
// environment is the test's own plus the given NAME=value entries.
#pragma once

#include <string>
#include <vector>

namespace tessary::testing {

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

}  // namespace tessary::testing
