// The system log sink behind the event-log writer: one event per call, to
// syslog(3) with the source as identity, or appended as one line to the file
// named by TARNWICK_EVENTLOG. A write that fails reports nothing.
#pragma once

#include <cstdint>
#include <string>

namespace tw {

enum EventType : uint16_t {
  kEventSuccess = 0,
  kEventError = 1,
  kEventWarning = 2,
  kEventInformation = 4,
};

// "success", "error", "warning", "information".
const char* EventTypeName(uint16_t type);

// File form of an event, without the line end:
// "YYYY-MM-DD hh:mm:ss <source> <type> 0x<8 hex digits> <text>".
std::string FormatEventLine(const std::string& source, uint16_t type, uint32_t eventId, const std::string& text);

// Reports one event; opens and closes the sink on every call.
void ReportSystemEvent(const std::string& source, uint16_t type, uint32_t eventId, const std::string& text);

}  // namespace tw
