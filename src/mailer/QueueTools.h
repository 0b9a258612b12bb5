// The operator's tools on a queue folder: the listing of waiting pairs and
// of those in Failed/ (as text or JSON), bringing failed pairs back with
// their failure count reset, and the flush request, a trigger file that the
// running service takes as "attempt every waiting pair now" and removes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/Exception.h"

namespace tw {

// A pair cannot be brought back, or the flush request cannot be left; the
// text names the file and the reason.
TW_DECLARE_EXCEPTION(EQueueToolError, Exception);

// A folder the caller may not list: "Cannot list the queue folder <dir>:
// Permission denied". Listings never show such a folder as empty.
TW_DECLARE_EXCEPTION(EQueueNotReadable, EQueueToolError);

// The flush trigger in the queue folder. It does not end in ".ini", so the
// queue scan never takes it for a pair.
inline constexpr const char* kFlushTriggerName = "tarnwick.flush";

struct QueuedPair {
  std::string Name;        // control file name
  int64_t AgeSeconds = 0;  // since the pair was first queued
  int64_t Size = -1;       // body file bytes; -1 when it is missing
  int32_t Failures = 0;
  std::string From;            // envelope sender
  std::string FirstRecipient;  // first of TO, CC, BCC
  int32_t MoreRecipients = 0;  // recipients after the first
  std::string Subject;
  int64_t QueuedAt = 0;          // first queueing, seconds since 1970 (not reset by attempts)
  int64_t NextAttempt = 0;       // seconds since 1970; 0: as soon as it has settled
  std::vector<std::string> Due;  // recipients still due, each "<address>"
  std::string LastReply;         // the last attempt's reply or reason
};

// The pairs of one folder, oldest first. A folder that cannot be read
// lists nothing.
std::vector<QueuedPair> ListPairs(const std::string& folder);

// The listing: the queue folder's pairs, then those of its Failed/ folder
// under their own heading; one line per pair. Raises EQueueNotReadable for
// a folder the caller may not list (a missing Failed/ lists as empty) and
// EQueueToolError for a queue folder that cannot be listed otherwise.
std::string QueueListingText(const std::string& queueDir);
// The same as one JSON object: {"queue": DIR, "waiting": [...], "failed": [...]}.
std::string QueueListingJson(const std::string& queueDir);

// Everything about the pair `name` (".ini" may be left out), in the queue
// folder or else in Failed/: where it is, its first queueing, attempts, next
// attempt, relay hosts, envelope sender, subject, size, last reply, the
// sender's notification wishes and each recipient with its list, state and
// last reply; as text, or as one JSON object. Raises EQueueToolError.
std::string ShowPair(const std::string& queueDir, const std::string& name, bool json);
// Deletes the pair `name` (control file, then body file) from the queue
// folder or else Failed/, when `caller` is its control file's owner, the
// service's user or root; its control file's path. Raises EQueueToolError.
std::string DeletePair(const std::string& queueDir, const std::string& name, uid_t caller, uid_t serviceUid);

// Moves the pair `name` (a control file name in Failed/, ".ini" may be left
// out) back into the queue folder with its Failures reset: the body file
// first, then the control file, neither ever replacing a file. Returns the
// control file's name in the queue folder; raises EQueueToolError.
std::string RequeuePair(const std::string& queueDir, const std::string& name);
// Every pair of Failed/; the names requeued, and in `errors` the text of
// each one that could not be.
std::vector<std::string> RequeueAllPairs(const std::string& queueDir, std::vector<std::string>& errors);

// Leaves the flush trigger in the queue folder; raises EQueueToolError.
void RequestFlush(const std::string& queueDir);
// True when the trigger is gone (the service took it) within `waitMs`.
bool FlushTaken(const std::string& queueDir, int waitMs);
// For the service: removes the trigger; true when it was there.
bool TakeFlushRequest(const std::string& queueDir);

}  // namespace tw
