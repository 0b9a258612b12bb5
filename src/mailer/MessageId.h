// The Message-ID of a new message: "<time.random@host>", made once when the
// message is queued (or built to be sent at once), so that every attempt and
// every host carries the same one and a receiver can tell a repeat.
#pragma once

#include <string>

namespace tw {

// A new identifier with its angle brackets: the UTC time, 64 random bits and
// the process id before "@", this host's name after it. Unique across
// processes and hosts.
std::string NewMessageId();

}  // namespace tw
