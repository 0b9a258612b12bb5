/*
 * Collects what services report and replays control codes to them, all in memory under one mutex.
 * A service main, run on a thread by the dispatcher, registers a handler and passes the handle it
 * got to its status reports. Those reports wake a test waiting for a state, while the test drives
 * the handlers from its own thread.
 */
#include "support/RecordingManager.h"

#include <chrono>
#include <thread>

#include "platform/SystemErrors.h"

namespace tw::test {

uintptr_t TRecordingManager::RegisterCtrlHandler(const std::string&, ControlHandlerProc handler) {
  std::lock_guard<std::mutex> lock(lock_);
  if (FailRegister) {
    SetLastError(kErrorFailedServiceControllerConnect);
    return 0;
  }
  handlers_.push_back(std::move(handler));
  // The handle is the handler's position counted from 1, so the first is 1 and 0 stays free to
  // mean failure.
  return handlers_.size();
}

bool TRecordingManager::SetServiceStatus(uintptr_t statusHandle, const TServiceStatus& status) {
  std::lock_guard<std::mutex> lock(lock_);
  if (FailSetStatus || statusHandle == 0 || statusHandle > handlers_.size()) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  reports_.push_back(status);
  changed_.notify_all();
  return true;
}

bool TRecordingManager::StartDispatcher(const std::vector<TDispatchEntry>& table) {
  std::vector<std::thread> threads;
  for (const TDispatchEntry& e : table) {
    threads.emplace_back([e] {
      std::string arg0 = e.ServiceName;
      char* argv[] = {arg0.data(), nullptr};
      if (e.ServiceMain) e.ServiceMain(1, argv);
    });
  }
  for (std::thread& t : threads) t.join();
  return true;
}

std::unique_ptr<TSCManagerHandle> TRecordingManager::OpenSCManager() {
  SetLastError(kErrorAccessDenied);
  return nullptr;
}

void TRecordingManager::SendControl(uint32_t control) {
  std::vector<ControlHandlerProc> handlers;
  {
    std::lock_guard<std::mutex> lock(lock_);
    handlers = handlers_;
  }
  // Called on a copy with the lock released: a handler that reports its status takes the same
  // mutex and would deadlock otherwise.
  for (ControlHandlerProc& h : handlers) h(control);
}

std::vector<TServiceStatus> TRecordingManager::Reports() const {
  std::lock_guard<std::mutex> lock(lock_);
  return reports_;
}

std::vector<uint32_t> TRecordingManager::States() const {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<uint32_t> states;
  for (const TServiceStatus& s : reports_) states.push_back(s.CurrentState);
  return states;
}

bool TRecordingManager::WaitForState(uint32_t state, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(lock_);
  // Searches the whole history, so a state already reported and left again counts at once.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const TServiceStatus& s : reports_)
      if (s.CurrentState == state) return true;
    return false;
  });
}

size_t TRecordingManager::Registrations() const {
  std::lock_guard<std::mutex> lock(lock_);
  return handlers_.size();
}

}  // namespace tw::test
