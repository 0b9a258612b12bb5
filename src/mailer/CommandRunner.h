// The command runner: starts a program from an argument vector (searched on
// PATH, never through a shell), optionally feeding it a text on standard
// input, and waits a bounded time for it. Programs whose output is wanted
// are run through platform/Process directly.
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

}  // namespace tw
