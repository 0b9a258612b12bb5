/*
 * Translates a caller's filter bits into an inotify mask, arms one watch in the constructor, and
 * then serves a cycle of waiting and draining. Wait polls the descriptor but reads nothing, so the
 * same events are found again until Next has read them. Both forms of Next run one loop; the plain
 * form throws the names away.
 */
#include "platform/ChangeNotify.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Exception.h"
#include "base/Waitable.h"

namespace tw {

namespace {

uint32_t InotifyMask(uint32_t filter) {
  uint32_t mask = 0;
  // A rename inside the folder arrives as two events, IN_MOVED_FROM for the old name and
  // IN_MOVED_TO for the new, so both are asked for.
  if (filter & (kNotifyFileName | kNotifyDirName)) mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  if (filter & kNotifyAttributes) mask |= IN_ATTRIB;
  if (filter & kNotifySize) mask |= IN_MODIFY;
  if (filter & kNotifyLastWrite) mask |= IN_MODIFY | IN_CLOSE_WRITE;
  // Subfolders are never followed; the watch stays on the folder itself.
  return mask | IN_ONLYDIR;
}

[[noreturn]] void RaiseWatchError(const std::string& folder, int err) {
  int code = InOutCodeFromErrno(err);
  if (code == 0) code = err;
  throw EInOutError(code, "Unable to watch " + folder + ": " + std::strerror(err));
}

}  // namespace

TChangeNotification::TChangeNotification(const std::string& folder, uint32_t filter) : folder_(folder) {
  // Next depends on IN_NONBLOCK: its read loop ends on EAGAIN, and a blocking descriptor would
  // hang it there.
  fd_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_) RaiseWatchError(folder, errno);
  if (::inotify_add_watch(fd_.get(), folder.c_str(), InotifyMask(filter)) < 0) RaiseWatchError(folder, errno);
}

uint32_t TChangeNotification::Wait(uint32_t timeoutMs) {
  struct pollfd p {fd_.get(), POLLIN, 0};
  int r = PollWithCancel(&p, 1, timeoutMs);
  if (r < 0) return kWaitFailed;
  if (r == 0) return kWaitTimeout;
  if (p.revents & (POLLERR | POLLNVAL)) return kWaitFailed;
  return 0;
}

bool TChangeNotification::Next() {
  std::vector<TNameChange> changes;
  bool overflow = false;
  return Next(changes, overflow);
}

// Appends to `changes` and sets `overflow` but clears neither, so a caller that reuses them resets
// them first.
bool TChangeNotification::Next(std::vector<TNameChange>& changes, bool& overflow) {
  // IN_IGNORED means the watch itself is gone (the folder was removed or
  // unmounted): the caller has to arm a new one.
  alignas(struct inotify_event) char buf[4096];
  bool alive = true;
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return alive;
    if (n <= 0) return false;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      if (ev->mask & IN_IGNORED) alive = false;
      if (ev->mask & IN_Q_OVERFLOW) overflow = true;
      if (ev->len > 0 && (ev->mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM))) {
        changes.push_back({std::string(ev->name), (ev->mask & (IN_DELETE | IN_MOVED_FROM)) != 0});
      }
      // Records vary in length: a 16-byte header with a name field padded to 16 bytes moves the
      // offset on by 32.
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
}

}  // namespace tw
