/*
 * Checks the countdown of TTimeCounter at exact instants by replacing its Now function with a
 * clock moved by hand. Tests set TimeOut in seconds, begin with StartCounting or CountUntil,
 * advance the clock, then compare TimedOut with RemainingMs. The last test keeps the default clock
 * and so accepts a range.
 */
#include "transport/TimeCounter.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tw {
namespace {

using Clock = TTimeCounter::Clock;
using std::chrono::milliseconds;

// A counter on a clock the test moves by hand, so no test waits for time.
struct ManualClock {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  void Attach(TTimeCounter& c) {
    // The lambda holds a pointer to this clock, so the clock must stay in place and outlive the
    // counter's use of Now.
    c.Now = [this] { return now; };
  }
  void Advance(milliseconds ms) { now += ms; }
};

TEST(TimeCounter, ZeroOrLessRunsOutAfterOneSecond) {
  for (int32_t timeOut : {0, -5}) {
    ManualClock clock;
    TTimeCounter c;
    clock.Attach(c);
    c.TimeOut = timeOut;
    c.StartCounting();
    EXPECT_EQ(c.RemainingMs(), 1000) << timeOut;
    clock.Advance(milliseconds(999));
    EXPECT_FALSE(c.TimedOut()) << timeOut;
    EXPECT_EQ(c.RemainingMs(), 1) << timeOut;
    // The deadline itself counts as run out: 999 + 1 = 1000 ms.
    clock.Advance(milliseconds(1));
    EXPECT_TRUE(c.TimedOut()) << timeOut;
  }
}

TEST(TimeCounter, FlagStaysUntilTheOwnerClearsIt) {
  ManualClock clock;
  TTimeCounter c;
  clock.Attach(c);
  c.TimeOut = 1;
  c.StartCounting();
  clock.Advance(milliseconds(1000));
  EXPECT_TRUE(c.TimedOut());
  c.StopCounting();
  EXPECT_TRUE(c.TimedOut());
  c.StartCounting();  // a reload does not clear it
  EXPECT_TRUE(c.TimedOut());
  EXPECT_EQ(c.RemainingMs(), 0);
  c.SetTimedOut(false);
  EXPECT_FALSE(c.TimedOut());
  EXPECT_EQ(c.RemainingMs(), 1000);
}

TEST(TimeCounter, StartCountingReloadsAndStoppedCounterNeverRunsOut) {
  ManualClock clock;
  TTimeCounter c;
  clock.Attach(c);
  c.TimeOut = 1;
  c.StartCounting();
  clock.Advance(milliseconds(600));
  c.StartCounting();  // another full second from here
  clock.Advance(milliseconds(600));
  // 1200 ms after the first start but 600 after the reload, which leaves 1000 - 600 = 400.
  EXPECT_FALSE(c.TimedOut());
  EXPECT_EQ(c.RemainingMs(), 400);
  c.StopCounting();
  clock.Advance(std::chrono::hours(24));
  EXPECT_FALSE(c.TimedOut());
  // -1 means not counting, while 0 means run out.
  EXPECT_EQ(c.RemainingMs(), -1);
}

TEST(TimeCounter, CountUntilKeepsTheGivenDeadlineAcrossWaits) {
  ManualClock clock;
  TTimeCounter c;
  clock.Attach(c);
  c.TimeOut = 60;
  // The given deadline wins over TimeOut, which would leave 60000 ms.
  c.CountUntil(clock.now + milliseconds(250));
  EXPECT_EQ(c.RemainingMs(), 250);
  clock.Advance(milliseconds(249));
  EXPECT_FALSE(c.TimedOut());
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(c.TimedOut());
}

TEST(TimeCounter, RunsOnTheRealClockByDefault) {
  TTimeCounter c;
  c.TimeOut = 1;
  const auto before = Clock::now();
  c.StartCounting();
  const int left = c.RemainingMs();
  const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - before).count();
  EXPECT_LE(left, 1000);
  // The extra 1 covers rounding down: after 2.4 ms, waited is 2 and 997.6 left may read as 997.
  EXPECT_GE(left, 1000 - waited - 1);
}

}  // namespace
}  // namespace tw
