/*
 * Checks the folders the service needs and takes the lock that keeps a second service off the same
 * queue. The folder checks return a text that is empty when all is well, so a caller can print the
 * problem as it stands. PrepareTempFolder deletes files, so it may run only after
 * TQueueLock::Acquire has succeeded. When Acquire finds the lock taken, it looks the holder up in
 * the kernel's lock table for QueueInUseText.
 */
#include "delivery/QueueStartChecks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/QueueFileOpen.h"
#include "platform/QueueLayout.h"

namespace tw {

namespace {

constexpr const char* kLocksFile = "/proc/locks";

// The process holding an flock on the file with status st, by the kernel's
// lock table; 0 when it is not found.
pid_t FlockHolder(const struct stat& st) {
  // If the table cannot be opened, the loop does not run and the answer is 0.
  std::ifstream in(kLocksFile);
  char dev[64];
  // Built in the table's own notation, device numbers in hex and inode in decimal: major 253,
  // minor 1, inode 5678 gives "fd:01:5678".
  std::snprintf(dev, sizeof dev, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  for (std::string line; std::getline(in, line);) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; waiters have "->".
    std::istringstream words(line);
    std::string number, kind, advisory, access, pid, where;
    words >> number >> kind;
    if (kind == "->") words >> kind;
    words >> advisory >> access >> pid >> where;
    // A waiter's line names the same file but the process that waits, so it must not be taken for
    // the holder.
    if (kind == "FLOCK" && where == dev && line.find("->") == std::string::npos) return std::atoi(pid.c_str());
  }
  return 0;
}

std::string Usable(const std::string& what, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return what + " cannot be used: " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return what + " cannot be used: it is not a folder";
  // Asked for the effective user, the one that file opens are judged by. X_OK is needed to reach
  // the files inside.
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0)
    return what + " cannot be read and written: " + std::strerror(errno);
  return {};
}

}  // namespace

std::string QueueFolderProblem(const std::string& quePath, const std::string& failedPath) {
  // The queue folder comes first, so that its absence is reported under its own name and not as a
  // failure to make the other folder.
  std::string problem = Usable("the queue folder " + quePath + " (QuePath)", quePath);
  if (!problem.empty()) return problem;
  const std::string failed = "the folder " + failedPath;
  // Made without looking first; whatever already has the name is judged by the opening below.
  if (::mkdir(failedPath.c_str(), kFailedFolderMode) != 0 && errno != EEXIST)
    return failed + " cannot be made: " + std::strerror(errno);
  UniqueFd fd;
  const int err = OpenTrustedFolder(failedPath, fd);
  if (err != 0) return failed + " cannot be used: " + TrustedOpenErrorText(failedPath, err);
  return Usable(failed, failedPath);
}

std::string PrepareTempFolder(const std::string& path) {
  const std::string shown = "the temporary folder " + path;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return shown + " cannot be made: " + std::strerror(errno);
  UniqueFd fd;
  const int err = OpenTrustedFolder(path, fd);
  if (err != 0) return shown + " cannot be used: " + TrustedOpenErrorText(path, err);
  // Set through the opened descriptor, so it applies to the very folder just checked. It is needed
  // because a folder that already existed may have another mode.
  if (::fchmod(fd.get(), 0700) != 0) return shown + " cannot be used: " + std::strerror(errno);
  // closedir closes the descriptor it was given, so the listing gets a duplicate and fd stays open
  // for unlinkat.
  const int listFd = ::dup(fd.get());
  DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (!d) {
    if (listFd >= 0) ::close(listFd);
    return shown + " cannot be listed: " + std::strerror(errno);
  }
  std::string problem;
  // Files only: a folder someone made in there is left as it is.
  while (const struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Without AT_REMOVEDIR a folder is refused with EISDIR, which is no problem here, nor is a
    // file already gone. Only the first real failure is kept, and the loop goes on to remove the
    // rest.
    if (::unlinkat(fd.get(), name.c_str(), 0) != 0 && errno != EISDIR && errno != ENOENT && problem.empty())
      problem = shown + ": " + name + " cannot be removed: " + std::strerror(errno);
  }
  ::closedir(d);
  return problem;
}

bool TQueueLock::Acquire(const std::string& folder, pid_t& holder, std::string& error) {
  holder = 0;
  // Close-on-exec matters: a program started by the service would otherwise inherit the descriptor
  // and could keep the lock after the service has ended.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    error = "the queue folder " + folder + " cannot be locked: " + std::strerror(errno);
    return false;
  }
  // LOCK_NB makes a taken lock fail at once instead of waiting for the other service to end.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      error = "the queue folder " + folder + " cannot be locked: " + std::strerror(errno);
      return false;
    }
    // `error` is left untouched on this path, so a caller that passes it in empty can tell a taken
    // lock from a folder that cannot be locked, even when holder stays 0.
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) holder = FlockHolder(st);
    return false;
  }
  // The lock lives as long as this descriptor. A second Acquire on the same folder while it is
  // held is refused too, because flock treats each opening separately.
  fd_ = std::move(fd);
  return true;
}

// A holder of 0 is shown as "PID unknown".
std::string QueueInUseText(const std::string& folder, pid_t holder) {
  return "Tarnwick could not start: the queue folder " + folder + " is in use by another Tarnwick service (PID " +
         (holder > 0 ? std::to_string(holder) : std::string("unknown")) + ")";
}

}  // namespace tw
