// A child program for the program-level tests: started from an argument
// vector with a changed environment, its standard output and error read
// through a pipe, signalled and stopped by its own pid.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tw::test {

class ChildProcess {
 public:
  // env: variables to set; a value of std::nullopt removes the variable.
  ChildProcess(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env);
  ~ChildProcess();  // a child still running is killed and reaped
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // Waits until the output holds needle; false after timeoutMs.
  bool WaitForOutput(const std::string& needle, int timeoutMs);
  // Waits for the exit; the exit code, or nullopt after timeoutMs (or when
  // the child died of a signal).
  std::optional<int> WaitExit(int timeoutMs);
  const std::string& Output() const { return output_; }
  // The signal that ended a reaped child; 0 when it exited or still runs.
  int TermSignal() const;

 private:
  bool ReadSome(int timeoutMs);  // false at end of output
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string output_;
};

// Runs a program to its end (at most timeoutMs); exit code and output.
struct RunOutcome {
  std::optional<int> exitCode;
  std::string output;
};
RunOutcome RunProgram(const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env, int timeoutMs = 20000);

}  // namespace tw::test
