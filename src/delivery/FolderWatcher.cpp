#include "delivery/FolderWatcher.h"

#include <exception>

#include "base/Exception.h"
#include "base/Waitable.h"

namespace tw {

std::shared_ptr<TFileChangeNotification> TFileChangeNotification::Create(const std::string& dir, ChangeEvent onChange,
                                                                         uint32_t filter, ErrorEvent onError) {
  std::shared_ptr<TFileChangeNotification> w(
      new TFileChangeNotification(dir, std::move(onChange), filter, std::move(onError)));
  w->Resume();
  return w;
}

std::shared_ptr<TFileChangeNotification> TFileChangeNotification::CreateForNames(const std::string& dir,
                                                                                 NamesEvent onNames,
                                                                                 ErrorEvent onError) {
  std::shared_ptr<TFileChangeNotification> w(
      new TFileChangeNotification(dir, nullptr, kNotifyFileName, std::move(onError)));
  w->onNames_ = std::move(onNames);
  w->Resume();
  return w;
}

TFileChangeNotification::TFileChangeNotification(const std::string& dir, ChangeEvent onChange, uint32_t filter,
                                                 ErrorEvent onError)
    : WatchedDir(dir), OnChange(std::move(onChange)), NotifyFilter(filter), onError_(std::move(onError)) {
  Arm();
}

TFileChangeNotification::~TFileChangeNotification() { TerminateAndWait(); }

bool TFileChangeNotification::Arm() {
  try {
    notify_ = std::make_unique<TChangeNotification>(WatchedDir, NotifyFilter);
    reportedArmFailure_ = false;
    return true;
  } catch (const Exception& e) {
    if (!reportedArmFailure_) Report(e.ClassName(), e.Message());
    reportedArmFailure_ = true;
    return false;
  }
}

void TFileChangeNotification::Report(const std::string& className, const std::string& message) {
  if (!onError_) return;
  try {
    onError_(className, message);
  } catch (...) {
    // The reporter's own failure must not end the watcher.
  }
}

void TFileChangeNotification::Deliver(const Changes& changes) {
  try {
    if (onNames_)
      onNames_(changes);
    else if (OnChange)
      OnChange(WatchedDir);
  } catch (const Exception& e) {
    Report(e.ClassName(), e.Message());
  } catch (const std::exception& e) {
    Report("Exception", e.what());
  }
}

void TFileChangeNotification::Execute() {
  while (!Terminated()) {
    bool changed = false;
    Changes changes;
    if (!notify_) {
      // Not armed yet: a late success may have missed changes, so it
      // counts as one of everything.
      SleepMs(kWaitMs);
      changed = Arm();
      changes.all = true;
    } else {
      uint32_t r = notify_->Wait(kWaitMs);
      // A burst collects into one callback; the names mode hands the names
      // on after a moment's gathering, as its caller looks only at those
      // (a drain's deletions would otherwise wake it once each).
      if (!onNames_)
        SleepMs(kSettleMs);
      else if (r == 0)
        SleepMs(kGatherMs);
      if (r == 0) {
        changed = true;
        if (!notify_->Next(changes.names, changes.all)) {
          notify_.reset();
          changes.all = true;
        }
      } else if (r == kWaitFailed) {
        notify_.reset();
      }
    }
    if (changed) Deliver(changes);
    passes_.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace tw
