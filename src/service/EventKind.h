// The code of every event-log report, shared by the event-log writer, the
// service object and the activity log: each kind maps to one event type and
// one event ID (service/KernelObjects.h).
#pragma once

#include <cstdint>

namespace tw {

// Plain (unscoped) so the members read as the design names them, but every
// function that takes a kind takes this type: a bare number no longer
// converts to it.
enum EventKind : uint8_t {
  ekSuccess = 0,
  ekInformation = 1,
  ekWarning = 2,
  ekError = 3,
  ekServiceError = 4,
};

}  // namespace tw
