// The process-wide lock of the settings: held while the settings are read
// or reset, while the settings store is read or written by name, and while
// a mailer or the queue tools read or write a queued control file, so that
// within one process these never interleave (other processes are held off
// only by the store's own lock). The queue table's Failures read and write
// do not take it: one thread at a time owns an entry's control file. Taken
// before the store's lock and after the queue table's scan lock (a scan's
// notifications), never while another delivery lock is held. It sits
// below both the delivery service and the mailer, which take it without
// depending on each other.
#pragma once

#include <mutex>

namespace tw {

std::recursive_mutex& SettingsLock();

}  // namespace tw
