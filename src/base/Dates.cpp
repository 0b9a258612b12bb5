/*
 * Turns time_t values into DateTimeParts through the C library's reentrant calls, and dates into
 * day numbers by integer arithmetic that no time zone affects.
 */
#include "base/Dates.h"

#include <cstdio>

namespace tw {

static DateTimeParts FromTm(const std::tm& tm) {
  DateTimeParts p;
  p.year = tm.tm_year + 1900;
  p.month = tm.tm_mon + 1;
  p.day = tm.tm_mday;
  p.hour = tm.tm_hour;
  p.minute = tm.tm_min;
  // A leap second arrives as 60; holding it at 59 keeps TimeOfDaySeconds below 86400.
  p.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  p.dayOfWeek = tm.tm_wday;
  p.gmtOffsetSeconds = static_cast<int32_t>(tm.tm_gmtoff);
  return p;
}

DateTimeParts LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return FromTm(tm);
}

DateTimeParts GreenwichTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return FromTm(tm);
}

DateTimeParts LocalNow() { return LocalTime(std::time(nullptr)); }

// Days from the civil date to 1970-01-01 (proleptic Gregorian calendar).
static int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count to the previous year, so the leap day falls last.
  y -= m <= 2;
  // Division truncates toward zero; subtracting 399 first rounds negative years down, so -1 gives
  // era -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year: 1 March gives 0, 1 January (1530 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int32_t DayNumber(int year, int month, int day) {
  // Comes to -135140, which makes 1 January 1970 day 135140.
  static const int64_t k1600 = DaysFromCivil(1600, 1, 1);
  return static_cast<int32_t>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - k1600);
}

int32_t DayNumber(const DateTimeParts& t) { return DayNumber(t.year, t.month, t.day); }

int32_t TimeOfDaySeconds(const DateTimeParts& t) { return t.hour * 3600 + t.minute * 60 + t.second; }

std::string FormatLogStamp(const DateTimeParts& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d", t.year % 100, t.month, t.day, t.hour, t.minute,
                t.second);
  return buf;
}

}  // namespace tw
