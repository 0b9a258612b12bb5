#include "delivery/Journal.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cstdlib>

namespace tw {

// Read at each call, not once: two environment lookups cost nothing beside
// an entry, and a process whose environment is set after its first line
// (a test's child process, a debug run) is judged by what it has now.
bool JournalWanted() { return std::getenv("JOURNAL_STREAM") != nullptr || std::getenv("INVOCATION_ID") != nullptr; }

bool JournalActivity(const TActivity& a) {
  if (!JournalWanted()) return false;
  const std::string message = "MESSAGE=" + a.line;
  const std::string priority = "PRIORITY=" + std::to_string(a.error ? LOG_ERR : LOG_INFO);
  const std::string pair = "TARNWICK_PAIR=" + a.pair;
  const std::string relay = "TARNWICK_RELAY=" + a.relay;
  const std::string status = "TARNWICK_STATUS=" + a.status;
  const std::string reply = "TARNWICK_REPLY=" + a.reply;
  const std::string* fields[] = {&message, &priority, &pair, &relay, &status, &reply};
  iovec iov[7];
  size_t n = 0;
  static const char identifier[] = "SYSLOG_IDENTIFIER=Tarnwick";
  iov[n++] = {const_cast<char*>(identifier), sizeof identifier - 1};
  for (const std::string* f : fields) {
    if (f == &reply && a.reply.empty()) continue;
    iov[n++] = {const_cast<char*>(f->data()), f->size()};
  }
  return sd_journal_sendv(iov, static_cast<int>(n)) >= 0;
}

}  // namespace tw
