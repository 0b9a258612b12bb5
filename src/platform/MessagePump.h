// The thread's message pump. Linux has no window messages: socket readiness
// and time-outs are poll() results, so PumpMessages has nothing to dispatch.
// It stays the cancellation point that every long-running loop already calls.
#pragma once

#include "base/Thread.h"

namespace tw {

inline void PumpMessages() { CancellationPoint(); }

}  // namespace tw
