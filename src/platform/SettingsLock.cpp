/*
 * Hands every caller the same recursive mutex, constructed on first call.
 */
#include "platform/SettingsLock.h"

namespace tw {

std::recursive_mutex& SettingsLock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace tw
