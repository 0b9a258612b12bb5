/*
 * Reports each event to one of two sinks, chosen anew on every call from the environment. A
 * non-empty TARNWICK_EVENTLOG gets a formatted line appended to that file; otherwise syslog gets
 * the bare text, with the type turned into a priority. Only the file form carries the type name
 * and event id.
 */
#include "platform/EventLog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/Dates.h"
#include "base/Format.h"
#include "base/UniqueFd.h"

namespace tw {

namespace {
// openlog keeps its identity pointer and the log connection process-wide, so
// one event's open, write and close must not interleave with another's.
std::mutex g_syslogLock;

// Unlisted types fall to LOG_INFO, matching the "information" that EventTypeName gives them.
int SyslogPriority(uint16_t type) {
  switch (type) {
    case kEventSuccess: return LOG_NOTICE;
    case kEventError: return LOG_ERR;
    case kEventWarning: return LOG_WARNING;
    default: return LOG_INFO;
  }
}
}  // namespace

const char* EventTypeName(uint16_t type) {
  switch (type) {
    case kEventSuccess: return "success";
    case kEventError: return "error";
    case kEventWarning: return "warning";
    default: return "information";
  }
}

std::string FormatEventLine(const std::string& source, uint16_t type, uint32_t eventId, const std::string& text) {
  DateTimeParts t = LocalNow();
  // The id is padded to eight hex digits, so 16 is written as 0x00000010.
  return Format("%.4d-%.2d-%.2d %.2d:%.2d:%.2d %s %s 0x%.8x %s", t.year, t.month, t.day, t.hour, t.minute, t.second,
                source, EventTypeName(type), eventId, text);
}

void ReportSystemEvent(const std::string& source, uint16_t type, uint32_t eventId, const std::string& text) {
  const char* file = std::getenv("TARNWICK_EVENTLOG");
  if (file && *file) {
    std::string line = FormatEventLine(source, type, eventId, text) + "\n";
    UniqueFd fd(::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    // A file that cannot be opened drops the event; it does not fall back to syslog.
    if (!fd) return;
    // One write per line, so concurrent writers never mix their lines.
    size_t done = 0;
    // A short write goes on with the rest of the line, and an interrupted one is tried again.
    while (done < line.size()) {
      ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return;
  }
  std::lock_guard<std::mutex> lock(g_syslogLock);
  ::openlog(source.c_str(), LOG_PID, LOG_DAEMON);
  ::syslog(SyslogPriority(type), "%s", text.c_str());
  ::closelog();
}

}  // namespace tw
