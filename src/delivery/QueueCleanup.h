// The clean-up of the queue folder, run by the service at start and then
// every ten minutes. It removes only its own junk: a producer or service
// killed while it replaced a control file leaves a hidden temporary beside
// it (".<name>.ini.~<hex>"), deleted once it is an hour old; a producer
// killed between its two files leaves a body file without a control file,
// moved into the failure folder with a log line once it has been lying there
// for 24 hours. A rewrite in place of a control file that was cut short is
// finished from the copy the service kept beside it. Nothing else is
// deleted or moved.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace tw {

constexpr int kStaleTemporarySeconds = 3600;
constexpr int kOrphanBodySeconds = 24 * 3600;
constexpr int kCleanUpIntervalSeconds = 600;

// One pass over folder at the time now; returns the activity log lines
// (error kind) of the bodies moved or that could not be moved.
std::vector<std::string> CleanQueueFolder(const std::string& folder, const std::string& failedFolder, std::time_t now);

}  // namespace tw
