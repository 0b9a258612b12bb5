// Runs a program to its end as a user would: standard input from a string,
// standard output and error collected, in a chosen folder, with the test's
// environment changed by a few entries. A program that has not ended after
// the time limit is stopped by its pid.
#pragma once

#include <string>
#include <vector>

namespace tw::test {

struct ProgramOutcome {
  int status = -1;  // exit status; -1 when killed or not started
  std::string out, err;
};

// `env` entries ("NAME=value") replace the test's own of that name, or are
// added; an entry "NAME" alone removes it.
ProgramOutcome RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::string& cwd = "/", const std::vector<std::string>& env = {},
                          int limitSeconds = 20);

}  // namespace tw::test
