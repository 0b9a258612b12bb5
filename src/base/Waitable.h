// Waitable objects and the waits every blocking call goes through.
//
// A TSignal is a manual-reset event on an eventfd: once signalled it stays
// readable until reset, so any number of waiters see it. Every wait here also
// watches the calling thread's cancel signal (see Thread.h) and throws
// ThreadCancelled when it is raised, so a cancelled thread unwinds from
// whatever wait it is blocked in.
#pragma once

#include <poll.h>

#include <cstdint>
#include <span>

#include "base/UniqueFd.h"

namespace tw {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

class TSignal {
 public:
  TSignal();  // non-signalled; raises Exception when no descriptor is left
  ~TSignal();
  TSignal(const TSignal&) = delete;
  TSignal& operator=(const TSignal&) = delete;

  void Signal();
  void Reset();
  bool IsSet() const;
  int Fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// poll() over fds plus the calling thread's cancel signal. timeoutMs may be
// kInfinite. Returns poll's result (0 on time-out, -1 on failure other than
// EINTR); throws ThreadCancelled when the thread is cancelled.
int PollWithCancel(struct pollfd* fds, size_t count, uint32_t timeoutMs);

// Waits until one (waitAll false) or all of the descriptors are readable.
// Returns 0 + index of a readable one (0 for waitAll), kWaitTimeout, or
// kWaitFailed.
uint32_t WaitForFds(std::span<const int> fds, bool waitAll, uint32_t timeoutMs);

// Sleeps; wakes early only to throw ThreadCancelled.
void SleepMs(uint32_t ms);

}  // namespace tw
