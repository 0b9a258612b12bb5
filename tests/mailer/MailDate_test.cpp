#include "mailer/MailDate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tw {
namespace {

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

DateTimeParts At(int y, int mo, int d, int h, int mi, int s) {
  DateTimeParts p;
  p.year = y;
  p.month = mo;
  p.day = d;
  p.hour = h;
  p.minute = mi;
  p.second = s;
  return p;
}

TEST(MailDate, ZoneTwoHoursEastShowsGreenwichTime) {
  ZoneGuard zone("EET-2");  // two hours east, no daylight saving
  EXPECT_EQ(TimeZoneBias(), -120);
  EXPECT_EQ(FormatMailDate(At(2024, 3, 5, 10, 20, 30)), "Tue, 05 Mar 2024 08:20:30 GMT");
  // The shift carries back across the year end.
  EXPECT_EQ(FormatMailDate(At(2000, 1, 1, 1, 0, 9)), "Fri, 31 Dec 1999 23:00:09 GMT");
}

TEST(MailDate, ZoneWestAndGreenwich) {
  {
    ZoneGuard zone("EST+5");
    EXPECT_EQ(TimeZoneBias(), 300);
    EXPECT_EQ(FormatMailDate(At(2023, 12, 31, 21, 5, 0)), "Mon, 01 Jan 2024 02:05:00 GMT");
  }
  {
    ZoneGuard zone("UTC0");
    EXPECT_EQ(TimeZoneBias(), 0);
    EXPECT_EQ(FormatMailDate(At(2024, 2, 29, 0, 0, 0)), "Thu, 29 Feb 2024 00:00:00 GMT");
  }
}

}  // namespace
}  // namespace tw
