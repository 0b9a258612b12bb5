/*
 * Turns an eventfd into a manual-reset event and builds the blocking waits on poll(). WaitForFds
 * and SleepMs both go through PollWithCancel, which adds the calling thread's cancel signal to the
 * polled set and throws once it is raised. A finite time-out becomes a steady-clock deadline at
 * the start of a wait, so repeated polls share one time budget.
 */
#include "base/Waitable.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/Exception.h"
#include "base/Thread.h"

namespace tw {

TSignal::TSignal() {
  fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd_) throw Exception(std::string("eventfd: ") + std::strerror(errno));
}

TSignal::~TSignal() = default;

void TSignal::Signal() {
  uint64_t one = 1;
  // A full counter still reads as signalled, so EAGAIN is harmless.
  ssize_t r = ::write(fd_.get(), &one, sizeof one);
  (void)r;
}

// Reading an eventfd sets its counter back to 0, so one Reset undoes several Signal calls. The
// descriptor is non-blocking, so resetting a signal that is not set returns at once.
void TSignal::Reset() {
  uint64_t v;
  ssize_t r = ::read(fd_.get(), &v, sizeof v);
  (void)r;
}

bool TSignal::IsSet() const {
  struct pollfd p {
    fd_.get(), POLLIN, 0
  };
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

namespace {
using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  // Rounded up, so that a wait never ends before its time-out.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}
}  // namespace

int PollWithCancel(struct pollfd* fds, size_t count, uint32_t timeoutMs) {
  const TSignal* cancel = CurrentCancelSignal();
  // A copy, because the cancel descriptor has to be appended; the caller's array only gets its
  // revents filled in.
  std::vector<struct pollfd> set(fds, fds + count);
  if (cancel) set.push_back({cancel->Fd(), POLLIN, 0});
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs == kInfinite ? 0 : timeoutMs);
  for (;;) {
    int wait = timeoutMs == kInfinite ? -1 : RemainingMs(deadline);
    int r = ::poll(set.data(), set.size(), wait);
    // A retry after EINTR waits for the rest only: a 100 ms wait interrupted after 60 ms polls
    // again for 40.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // Checked before the results are copied, so cancellation wins over descriptors that became
    // ready in the same poll.
    if (cancel && (set.back().revents & POLLIN)) throw ThreadCancelled();
    for (size_t i = 0; i < count; ++i) fds[i].revents = set[i].revents;
    return r;
  }
}

uint32_t WaitForFds(std::span<const int> fds, bool waitAll, uint32_t timeoutMs) {
  if (fds.empty()) return kWaitFailed;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs == kInfinite ? 0 : timeoutMs);
  std::vector<bool> ready(fds.size(), false);
  for (;;) {
    std::vector<struct pollfd> set;
    // Maps a place in the reduced set back to the caller's: with descriptor 1 of three ready,
    // set[1] is fds[2].
    std::vector<size_t> index;
    for (size_t i = 0; i < fds.size(); ++i) {
      // A descriptor already seen readable would make poll return immediately, and waiting for the
      // others would spin.
      if (ready[i]) continue;
      set.push_back({fds[i], POLLIN, 0});
      index.push_back(i);
    }
    uint32_t wait = timeoutMs == kInfinite ? kInfinite : static_cast<uint32_t>(RemainingMs(deadline));
    int r = PollWithCancel(set.data(), set.size(), wait);
    if (r < 0) return kWaitFailed;
    if (r == 0) return kWaitTimeout;
    for (size_t k = 0; k < set.size(); ++k) {
      if (set[k].revents & (POLLNVAL)) return kWaitFailed;
      if (set[k].revents & (POLLIN | POLLERR | POLLHUP)) {
        if (!waitAll) return static_cast<uint32_t>(index[k]);
        ready[index[k]] = true;
      }
    }
    if (waitAll) {
      bool all = true;
      for (bool b : ready) all = all && b;
      if (all) return 0;
      // Manual-reset signals can be reset again; the Windows rule is that all
      // must be signalled at one moment, so check them together once more.
      std::vector<struct pollfd> check;
      for (int fd : fds) check.push_back({fd, POLLIN, 0});
      if (::poll(check.data(), check.size(), 0) >= 0) {
        // Signals that were reset meanwhile lose their mark and are polled again in the next
        // round.
        for (size_t i = 0; i < check.size(); ++i) ready[i] = (check[i].revents & POLLIN) != 0;
      }
      all = true;
      for (bool b : ready) all = all && b;
      if (all) return 0;
    }
  }
}

void SleepMs(uint32_t ms) { PollWithCancel(nullptr, 0, ms); }

}  // namespace tw
