// The queue folder's layout for many users. The folder belongs to the
// service's user and the producer group, mode 1730: producers create files
// in it and reach them by name, but may not list it, and the sticky bit lets
// only a file's owner (and the service, the folder's owner) rename or
// delete it. Its default access list gives the service's user read and write
// on every file created there and gives the owning group and others
// nothing, so a pair is its producer's and the service's alone whatever
// group it gets. Failed/ belongs to the service alone (mode 0700). The
// producer's side (the mode a new pair gets) and the administrator's side
// (making or repairing the layout) are both here, so they cannot drift.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tw {

// The queue folder's mode in the layout: sticky, owner rwx, group -wx.
inline constexpr mode_t kQueueFolderMode = 01730;
// Failed/'s mode: the service's alone.
inline constexpr mode_t kFailedFolderMode = 0700;

// The mode a producer gives a new file of a pair in folder: 0660 where the
// folder has a default access list (its mask must let the service's entry
// through; the list keeps the group out), 0600 where the producer owns the
// folder (the service then is the producer, or root), else 0660, the shared
// group of a folder laid out by hand.
mode_t QueuePairMode(const std::string& folder);

struct QueueLayoutReport {
  std::vector<std::string> changes;   // one line per change made
  std::vector<std::string> failures;  // one line per thing not fixed, with the reason
};

// Makes or repairs the layout of dir for the service's user and the
// producer group: creates dir (not its parents) and Failed/, sets owners,
// modes and the default access list, gives each pair already queued the
// list a new one would get, and reports a spoolrun.log or Failed that
// belongs to someone else (never used by the service). Running it again
// changes nothing.
QueueLayoutReport PrepareQueue(const std::string& dir, const std::string& serviceUser,
                               const std::string& producerGroup);

}  // namespace tw
