#include "mailer/MailDate.h"

#include <cstdio>
#include <ctime>

namespace tw {

int32_t TimeZoneBias() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return static_cast<int32_t>(-tm.tm_gmtoff / 60);
}

std::string FormatMailDate(const DateTimeParts& local) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Treat the local fields as if they were Greenwich time, shift by the bias
  // and break the result down again; timegm also normalises the carry across
  // midnight, month and year ends.
  std::tm in{};
  in.tm_year = local.year - 1900;
  in.tm_mon = local.month - 1;
  in.tm_mday = local.day;
  in.tm_hour = local.hour;
  in.tm_min = local.minute;
  in.tm_sec = local.second;
  const std::time_t shifted = timegm(&in) + static_cast<std::time_t>(TimeZoneBias()) * 60;
  std::tm g{};
  gmtime_r(&shifted, &g);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %4d %02d:%02d:%02d GMT", kDays[g.tm_wday], g.tm_mday, kMonths[g.tm_mon],
                g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

}  // namespace tw
