// Activity lines for the systemd journal. Under systemd (JOURNAL_STREAM or
// INVOCATION_ID in the environment) each outcome line of the activity log
// also goes to the journal through libsystemd, with fields an operator can
// select on: TARNWICK_PAIR (the control file's name), TARNWICK_RELAY (the
// host list the message went to), TARNWICK_STATUS (delivered,
// attempt-failed, given-up) and TARNWICK_REPLY (the server's reply or the
// reason), besides MESSAGE, PRIORITY and SYSLOG_IDENTIFIER=Tarnwick:
//
//   journalctl -t Tarnwick TARNWICK_STATUS=given-up
//
// Elsewhere nothing is sent. A journal that cannot take an entry is no
// failure of the delivery: the activity log has the line.
#pragma once

#include <string>

namespace tw {

struct TActivity {
  std::string line;    // the activity log's text
  std::string pair;    // msgXXXX.ini
  std::string relay;   // the host list
  std::string status;  // delivered, attempt-failed, given-up
  std::string reply;   // the server's reply or the reason; may be empty
  bool error = false;  // logged at error priority rather than info
};

// Whether the process runs under systemd, so that the journal takes entries.
bool JournalWanted();

// Sends one entry when JournalWanted(); returns whether the journal took it
// (false when it is not wanted).
bool JournalActivity(const TActivity& activity);

}  // namespace tw
