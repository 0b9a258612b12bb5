/*
 * Tells resource shortages from other failures, either by errno value or by opening /dev/null as a
 * probe.
 */
#include "platform/Shortage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tw {

bool IsShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS; }

bool OutOfDescriptorsNow() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EMFILE || errno == ENFILE;
}

}  // namespace tw
