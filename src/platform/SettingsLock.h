// The process-wide lock of the settings: held while the service reads its
// settings and while a mailer reads or writes a queued control file, so the
// two never interleave. It sits below both the delivery service and the
// mailer, which take it without depending on each other.
#pragma once

#include <mutex>

namespace tw {

std::recursive_mutex& SettingsLock();

}  // namespace tw
