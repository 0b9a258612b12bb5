// A stand-in for the service control manager in tests: it keeps every
// status report a service makes, lets the test send control codes to the
// registered handlers and wait for a reported state, runs the dispatcher's
// mains on threads of its own, and can be made to fail registration or
// status reports.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ServiceManager.h"

namespace tw::test {

// Keeps every report; control requests come from the test.
class TRecordingManager : public TServiceManager {
 public:
  uintptr_t RegisterCtrlHandler(const std::string& serviceName, ControlHandlerProc handler) override;
  bool SetServiceStatus(uintptr_t statusHandle, const TServiceStatus& status) override;
  // Runs every main on its own thread and returns when all have returned.
  bool StartDispatcher(const std::vector<TDispatchEntry>& table) override;
  // Installed services have no counterpart here: fails with "Access is denied.".
  std::unique_ptr<TSCManagerHandle> OpenSCManager() override;

  // Calls the registered handlers with a control code, on the calling thread.
  void SendControl(uint32_t control);

  std::vector<TServiceStatus> Reports() const;
  std::vector<uint32_t> States() const;
  // Waits until a report of that state has arrived; false after timeoutMs.
  bool WaitForState(uint32_t state, uint32_t timeoutMs) const;
  size_t Registrations() const;

  // Failure injection: registration yields 0, status reports fail.
  bool FailRegister = false;
  bool FailSetStatus = false;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<ControlHandlerProc> handlers_;
  std::vector<TServiceStatus> reports_;
};

}  // namespace tw::test
