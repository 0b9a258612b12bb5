/*
 * Pins day numbers counted from 1 January 1600, the log stamp's layout and the seconds of a day.
 */
#include "base/Dates.h"

#include <gtest/gtest.h>

namespace tw {

TEST(Dates, DayNumbers) {
  EXPECT_EQ(DayNumber(1600, 1, 1), 0);
  EXPECT_EQ(DayNumber(1600, 3, 1), 60);  // 1600 is a leap year
  EXPECT_EQ(DayNumber(2000, 1, 1) - DayNumber(1999, 12, 31), 1);
  // 370 years of 365 days give 135050, plus 90 leap days.
  EXPECT_EQ(DayNumber(1970, 1, 1), 135140);
}

TEST(Dates, StampAndTimeOfDay) {
  DateTimeParts t;
  t.year = 1999, t.month = 12, t.day = 31, t.hour = 23, t.minute = 59, t.second = 7;
  EXPECT_EQ(FormatLogStamp(t), "99/12/31 23:59:07");
  // 82800 + 3540 + 7.
  EXPECT_EQ(TimeOfDaySeconds(t), 86347);
  DateTimeParts g = GreenwichTime(0);
  EXPECT_EQ(g.year, 1970);
  EXPECT_EQ(g.dayOfWeek, 4);  // a Thursday
}

}  // namespace tw
