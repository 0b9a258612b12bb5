// The service object: one Linux service under systemd (or a debug run),
// with its status reports, control handling, stop event and event log.
// (Being written; the declarations below are the agreed interface that
// other units already rely on.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tw {

class TService;

// Every service object of the process, in creation order.
std::vector<TService*>& ServiceList();

}  // namespace tw
