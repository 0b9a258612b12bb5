// Starting programs: from an argument vector (searched on PATH, never
// through a shell), with standard input inherited, from /dev/null or from a
// text, standard output and error inherited or captured, and a deadline.
// Every program starts with no signal blocked and the service's signals at
// their default handling, since the service's threads block them and a mask
// is inherited across exec: a program started from one would otherwise
// never see SIGTERM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

struct TProcessRun {
  enum class TInput {
    kInherit,  // this process's standard input
    kNull,     // /dev/null
    kText,     // exactly `text`, from an unlinked temporary file
  };
  TInput input = TInput::kNull;
  std::string_view text;
  // Captured outputs keep at most maxBytes each; the rest is read and
  // dropped. An output not captured is this process's.
  bool captureOut = false;
  bool captureErr = false;
  size_t maxBytes = 0;
  uint32_t waitMs = 0;  // kInfinite waits for as long as it takes
  // A program still running at the deadline is killed (with its whole
  // process group when it leads one, so helpers it started do not keep the
  // pipes open), else left to finish; either way it is reaped in the
  // background and never stays a zombie.
  bool killAtDeadline = true;
  bool ownGroup = false;  // the program leads a process group of its own
};

struct TProcessResult {
  int startError = 0;     // errno when it could not be started; then nothing else counts
  bool timedOut = false;  // still running at the deadline
  int exitStatus = -1;    // its exit status; -1 when it ended by a signal
  int signal = 0;         // the signal that ended it
  std::string out;        // standard output when captured
  std::string err;        // standard error when captured
};

TProcessResult RunProcess(const std::vector<std::string>& argv, const TProcessRun& how);

}  // namespace tw
