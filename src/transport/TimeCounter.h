// The time-out counter that bounds every wait of the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tw {

// Counts TimeOut seconds from StartCounting on the monotonic clock. A TimeOut
// of 0 or less runs out after one second. StartCounting reloads the count,
// also while counting. TimedOut, once set, stays set through StopCounting and
// StartCounting until the owner clears it.
class TTimeCounter {
 public:
  using Clock = std::chrono::steady_clock;

  TTimeCounter() = default;

  void StartCounting();
  // Counts to a deadline set beforehand (a whole reply's), without reloading.
  void CountUntil(Clock::time_point deadline) {
    deadline_ = deadline;
    counting_ = true;
  }
  void StopCounting() { counting_ = false; }
  bool Counting() const { return counting_; }

  int32_t TimeOut = 60;
  // The clock the count runs on; tests set their own.
  std::function<Clock::time_point()> Now = Clock::now;

  // Sets the flag when the running count has reached its end.
  bool TimedOut();
  void SetTimedOut(bool value) { timedOut_ = value; }

  // Milliseconds until the count ends, for poll(); 0 once it has ended; -1
  // (wait without limit) when the counter is stopped.
  int RemainingMs();

 private:
  Clock::time_point deadline_{};
  bool counting_ = false;
  bool timedOut_ = false;
};

}  // namespace tw
