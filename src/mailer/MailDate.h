// The mail date of the "Date: " header line, in Greenwich time, and the
// local zone's bias that gets there from local time.
#pragma once

#include <cstdint>
#include <string>

#include "base/Dates.h"

namespace tw {

// Minutes to add to local time to get Greenwich time, for the zone rules in
// force now (daylight saving included): the negated offset of localtime_r.
int32_t TimeZoneBias();

// "Www, dd Mmm yyyy hh:mm:ss GMT" for a local time: the bias is added, so the
// time shown is Greenwich time. Only the calendar fields of `local` are used.
std::string FormatMailDate(const DateTimeParts& local);

}  // namespace tw
