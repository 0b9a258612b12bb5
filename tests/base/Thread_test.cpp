/*
 * Drives threads through start, stop and end, then tests the waits on their own. A test holds the
 * thread in a shared_ptr, starts it with Resume and learns of its end through WaitFor or the
 * descriptor of its end signal. Bodies that capture locals by reference are waited for before
 * those locals go out of scope.
 */
#include "base/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/Exception.h"

namespace tw {

using namespace std::chrono;

TEST(Thread, RunsOnceWithCallbackAndWaitableEnd) {
  std::atomic<int> runs{0}, callbacks{0};
  auto t = std::make_shared<TFunctionThread>([&](TFunctionThread&) { ++runs; });
  t->OnTerminate = [&](TThread&) { ++callbacks; };
  EXPECT_FALSE(t->Started());
  t->Resume();
  // A second Resume starts nothing, which the run count of 1 shows below.
  t->Resume();
  EXPECT_TRUE(t->WaitFor(5000));
  int fd = t->EndFd();
  // Timeout 0 only polls; the end stays signalled after WaitFor, so index 0 comes back.
  EXPECT_EQ(WaitForFds(std::span<const int>(&fd, 1), false, 0), 0u);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(callbacks, 1);
}

TEST(Thread, TerminateFlagEndsLoopingBody) {
  auto t = std::make_shared<TFunctionThread>([](TFunctionThread& self) {
    while (!self.Terminated()) SleepMs(5);
  });
  t->Resume();
  EXPECT_FALSE(t->WaitFor(50));
  t->Terminate();
  EXPECT_TRUE(t->WaitFor(5000));
}

TEST(Thread, CancelWakesWaitAndSkipsCallback) {
  std::atomic<bool> unwound{false}, callback{false};
  TSignal never;
  auto t = std::make_shared<TFunctionThread>([&](TFunctionThread&) {
    // The wait below does not end by itself, so this destructor runs only because Cancel unwinds
    // the body.
    struct Guard {
      std::atomic<bool>& flag;
      ~Guard() { flag = true; }
    } g{unwound};
    int fd = never.Fd();
    WaitForFds(std::span<const int>(&fd, 1), false, kInfinite);
  });
  t->OnTerminate = [&](TThread&) { callback = true; };
  t->Resume();
  SleepMs(20);
  auto start = steady_clock::now();
  t->Cancel();
  EXPECT_TRUE(t->WaitFor(5000));
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(callback);
}

TEST(Thread, SharedObjectOutlivesOwnerWhileRunning) {
  std::shared_ptr<const TSignal> end;
  std::atomic<bool> done{false};
  {
    auto t = std::make_shared<TFunctionThread>([&](TFunctionThread&) {
      SleepMs(50);
      done = true;
    });
    t->FreeOnTerminate = true;
    // Taken before the owner lets go, so the end can still be awaited afterwards.
    end = t->EndSignal();
    t->Resume();
  }  // the owner lets go at once; the running thread keeps the object
  int fd = end->Fd();
  EXPECT_EQ(WaitForFds(std::span<const int>(&fd, 1), false, 5000), 0u);
  EXPECT_TRUE(done);
}

TEST(Waits, AnyAllAndTimeout) {
  TSignal a, b;
  int fds[] = {a.Fd(), b.Fd()};
  auto start = steady_clock::now();
  EXPECT_EQ(WaitForFds(fds, false, 100), kWaitTimeout);
  EXPECT_GE(steady_clock::now() - start, milliseconds(95));
  b.Signal();
  EXPECT_EQ(WaitForFds(fds, false, 0), 1u);
  // With only b set, waiting for both times out.
  EXPECT_EQ(WaitForFds(fds, true, 10), kWaitTimeout);
  a.Signal();
  EXPECT_EQ(WaitForFds(fds, true, 10), 0u);
  a.Reset();
  EXPECT_FALSE(a.IsSet());
  EXPECT_TRUE(b.IsSet());
}

}  // namespace tw
