// Calendar helpers: broken-down local and Greenwich times, day numbers
// counted from 1 January 1600 (day 0), the time of day in whole seconds, and
// the "yy/mm/dd hh:mm:ss" stamp of the activity log.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace tw {

struct DateTimeParts {
  int year = 1600, month = 1, day = 1;  // month 1..12, day 1..31
  int hour = 0, minute = 0, second = 0;
  int dayOfWeek = 0;             // 0 Sunday .. 6 Saturday
  int32_t gmtOffsetSeconds = 0;  // local zone's offset east of Greenwich
};

DateTimeParts LocalTime(std::time_t t);
DateTimeParts GreenwichTime(std::time_t t);
DateTimeParts LocalNow();

// Consecutive days differ by 1; 1 January 1600 is day 0.
int32_t DayNumber(int year, int month, int day);
int32_t DayNumber(const DateTimeParts& t);
// Whole seconds since midnight, below 86400.
int32_t TimeOfDaySeconds(const DateTimeParts& t);

// "yy/mm/dd hh:mm:ss" (two-digit year).
std::string FormatLogStamp(const DateTimeParts& t);

}  // namespace tw
