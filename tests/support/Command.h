// Runs one of our programs (or a reader such as Python or munpack) to its
// end for a test: arguments, standard input text and working folder in;
// exit status and both outputs out. A program still running after the time
// limit is killed by its pid.
#pragma once

#include <string>
#include <vector>

namespace tw::test {

struct CommandOutcome {
  int status = -1;  // exit status; -1 when killed or not started
  std::string out, err;
};

constexpr int kCommandTimeoutMs = 20000;

CommandOutcome RunCommand(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::string& cwd = "/", int timeoutMs = kCommandTimeoutMs);
// The same with the test's environment changed: each `env` entry
// ("NAME=value") replaces the variable of that name or is added; "NAME"
// alone removes it.
CommandOutcome RunCommand(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd,
                          const std::vector<std::string>& env, int timeoutMs = kCommandTimeoutMs);

}  // namespace tw::test
