// The Message-ID of a new message: "<time.random@host>", made once when the
// message is queued (or built to be sent at once), so that every attempt and
// every host carries the same one and a receiver can tell a repeat.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// A new identifier with its angle brackets: the UTC time, 64 random bits and
// the process id before "@", `domain` after it (this host's name when
// empty; characters a dot-atom cannot hold become "-"). Unique across
// processes and hosts. Every Message-ID this system makes is made here.
std::string NewMessageId(std::string_view domain = {});

}  // namespace tw
