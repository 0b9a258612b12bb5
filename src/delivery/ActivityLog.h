// The activity log: one line per delivery outcome, appended to
// QuePath + "/spoolrun.log" ("yy/mm/dd hh:mm:ss", two spaces, the text,
// CR LF), or error lines handed to the event log, by LogMode.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "service/EventKind.h"

namespace tw {

// The text with CR, LF, tab and every other control character written as
// \r, \n, \t or \xNN, so that no file name or reply can start a line of its
// own in the log.
std::string EscapeControls(std::string_view text);

// Held for every line written and every event handed over.
std::recursive_mutex& LogLock();

// LogMode 0: a file line for every kind. 1: ekError goes to the service's
// event log as it is, other kinds are dropped. 2: the file line, and for
// ekError the event as well. The file is opened and closed for each
// line; a new file is made with mode 0640. Raises EInOutError when the
// file cannot be opened or written, EUnsafeFile when spoolrun.log is a link,
// not a regular file or has a second name (in mode 2 after the event has
// been handed over).
void WriteLog(const std::string& text, EventKind kind);

}  // namespace tw
