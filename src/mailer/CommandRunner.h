// The command runner: starts a program from an argument vector (searched on
// PATH, never through a shell), optionally feeding it a text on standard
// input, and waits a bounded time for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Returns 0 when the program ended within `waitMs` (whatever its exit
// status), 258 (kWaitTimeout) when it is still running then, or the errno
// value when it could not be started. A program still running is left to
// finish and is reaped in the background. `showWindow` has no meaning on
// this platform and is ignored. With `input` absent the program inherits
// standard input; otherwise it reads exactly that text.
uint32_t RunCommand(const std::vector<std::string>& argv, int showWindow, uint32_t waitMs,
                    std::optional<std::string_view> input = std::nullopt);

// What a program run by RunForOutput did.
struct TCommandOutput {
  int startError = 0;     // errno when it could not be started; then nothing else counts
  bool timedOut = false;  // still running at the deadline: killed, with its process group
  int exitStatus = -1;    // its exit status; -1 when it ended by a signal
  int signal = 0;         // the signal that ended it
  std::string out;        // standard output, at most maxBytes
  std::string err;        // standard error, at most maxBytes
};

// Runs a program with standard input from /dev/null and both outputs
// captured, for at most waitMs; a program still running then is killed
// (its whole process group, so helpers it started do not keep the pipes
// open). Output beyond maxBytes is read and dropped.
TCommandOutput RunForOutput(const std::vector<std::string>& argv, uint32_t waitMs, size_t maxBytes);

}  // namespace tw
