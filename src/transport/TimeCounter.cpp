#include "transport/TimeCounter.h"

namespace tw {

void TTimeCounter::StartCounting() {
  int32_t seconds = TimeOut > 0 ? TimeOut : 1;
  deadline_ = Now() + std::chrono::seconds(seconds);
  counting_ = true;
}

bool TTimeCounter::TimedOut() {
  if (counting_ && !timedOut_ && Now() >= deadline_) timedOut_ = true;
  return timedOut_;
}

int TTimeCounter::RemainingMs() {
  if (TimedOut()) return 0;
  if (!counting_) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Now()).count();
  // Round up so that a poll never wakes just before the end and spins.
  if (left < 1) left = 1;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

}  // namespace tw
