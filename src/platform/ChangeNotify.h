// Change notification on one folder: the counterpart of the folder change
// handles of the original platform, built on inotify.
//
// The object is "signalled" while change events are pending on its inotify
// descriptor; Next() re-arms it by draining them. Only the folder itself is
// watched, not its subfolders. An overflow of the kernel's event queue counts
// as a change, so a burst of any size is never lost, only merged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/UniqueFd.h"

namespace tw {

// Filter bits, as the callers pass them.
constexpr uint32_t kNotifyFileName = 0x1;    // created, deleted, renamed
constexpr uint32_t kNotifyDirName = 0x2;     // same events for subfolders
constexpr uint32_t kNotifyAttributes = 0x4;  // attributes changed
constexpr uint32_t kNotifySize = 0x8;        // contents written
constexpr uint32_t kNotifyLastWrite = 0x10;  // contents written and closed

// One name that changed in the folder: it came (created, renamed or moved
// in) or went (deleted, renamed or moved away).
struct TNameChange {
  std::string name;
  bool gone = false;
};

class TChangeNotification {
 public:
  // Arms a watch on `folder`. Raises EInOutError (code from errno) when the
  // folder cannot be watched.
  TChangeNotification(const std::string& folder, uint32_t filter);
  TChangeNotification(const TChangeNotification&) = delete;
  TChangeNotification& operator=(const TChangeNotification&) = delete;

  // Waits at most timeoutMs (kInfinite allowed) for a change. Returns 0 when
  // one is pending, kWaitTimeout, or kWaitFailed. Wakes on the calling
  // thread's cancel signal and throws ThreadCancelled.
  uint32_t Wait(uint32_t timeoutMs);
  // Drains the pending events, so that the next Wait blocks until a new
  // change. Returns false when the descriptor failed or the watch is gone
  // (the folder was removed): a new object must be armed then.
  bool Next();
  // The same, handing the names that changed, in order, to `changes`;
  // `overflow` is set when the kernel dropped events, so any name may have
  // changed unseen.
  bool Next(std::vector<TNameChange>& changes, bool& overflow);

  int Fd() const { return fd_.get(); }
  const std::string& Folder() const { return folder_; }

 private:
  std::string folder_;
  UniqueFd fd_;
};

}  // namespace tw
