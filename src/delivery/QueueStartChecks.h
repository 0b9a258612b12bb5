// What the service makes sure of before it takes the queue: the folder is
// there, is a folder and may be read and written; Failed/ is there (made
// when missing), is the service's own or root's (a link to elsewhere
// included) and may be written; and no other service works on the same
// folder. A start that fails one of them is refused (exit 78) with a line
// naming the path and the reason, in the debug run and under systemd alike.
//
// The one-service rule is a kernel lock (flock) on the opened queue folder,
// held for the service's whole life and released by the kernel when the
// process ends, however it ends. Producers cannot take it: the folder is
// not readable to them, so they cannot open it.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/UniqueFd.h"

namespace tw {

// The reason the queue folder or Failed/ cannot be used, naming the path
// ("the queue folder /q (QuePath) cannot be used: No such file or
// directory"), or an empty text. Makes Failed/ (mode 0700) when missing.
std::string QueueFolderProblem(const std::string& quePath, const std::string& failedPath);

// The folder of the queue's own that holds the service's temporary files
// (the environment's TMPDIR while the service runs, so that whatever it
// runs writes there and nothing needs a writable /tmp).
inline constexpr const char* kTempFolderName = "Temp";

// Makes `path` (mode 0700) when missing and removes the files an earlier
// run left in it (one killed half-way): called with the queue's lock held,
// so no other service uses it. A link or a folder of another user's is
// never used. The problem naming the path, or an empty text when the folder
// is ready.
std::string PrepareTempFolder(const std::string& path);

// The lock of one service on its queue folder.
class TQueueLock {
 public:
  // Takes the lock on folder; false when another process holds it, with
  // that process's id in holder (0 when it cannot be found) or the reason
  // in `error` when the folder cannot be opened or locked at all.
  bool Acquire(const std::string& folder, pid_t& holder, std::string& error);
  bool Held() const { return static_cast<bool>(fd_); }
  void Release() { fd_ = UniqueFd(); }

 private:
  UniqueFd fd_;
};

// The text of a start refused because the folder is locked.
std::string QueueInUseText(const std::string& folder, pid_t holder);

}  // namespace tw
