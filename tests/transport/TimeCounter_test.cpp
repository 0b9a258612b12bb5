#include "transport/TimeCounter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "base/Exception.h"
#include "base/Waitable.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using Clock = std::chrono::steady_clock;

// Waits on the counter's own deadline; returns the seconds it took to run out.
double SecondsUntilTimedOut(TTimeCounter& c) {
  auto start = Clock::now();
  while (!c.TimedOut()) SleepMs(static_cast<uint32_t>(c.RemainingMs()));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(TimeCounter, ZeroOrLessRunsOutAfterAboutOneSecond) {
  for (int32_t timeOut : {0, -5}) {
    TTimeCounter c;
    c.TimeOut = timeOut;
    c.StartCounting();
    EXPECT_FALSE(c.TimedOut());
    double s = SecondsUntilTimedOut(c);
    EXPECT_GE(s, 0.9) << timeOut;
    EXPECT_LT(s, 1.5) << timeOut;
  }
}

TEST(TimeCounter, FlagStaysUntilTheOwnerClearsIt) {
  TTimeCounter c;
  c.TimeOut = 1;
  c.StartCounting();
  SecondsUntilTimedOut(c);
  c.StopCounting();
  EXPECT_TRUE(c.TimedOut());
  c.StartCounting();  // a reload does not clear it
  EXPECT_TRUE(c.TimedOut());
  EXPECT_EQ(c.RemainingMs(), 0);
  c.SetTimedOut(false);
  EXPECT_FALSE(c.TimedOut());
  EXPECT_GT(c.RemainingMs(), 500);
}

TEST(TimeCounter, StartCountingReloadsAndStoppedCounterNeverRunsOut) {
  TTimeCounter c;
  c.TimeOut = 1;
  c.StartCounting();
  SleepMs(600);
  c.StartCounting();  // another full second from here
  SleepMs(600);
  EXPECT_FALSE(c.TimedOut());
  c.StopCounting();
  SleepMs(500);
  EXPECT_FALSE(c.TimedOut());
  EXPECT_EQ(c.RemainingMs(), -1);
}

}  // namespace
}  // namespace tw
