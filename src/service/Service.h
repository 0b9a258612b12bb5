// The service object and the service program: one service run under the
// service manager (or in the foreground for a debug run), its status
// reports, control handling, pause gate, stop event, watchdog and event
// log; and the program entry with its command line, installer, remover,
// debug run and dispatcher thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/Thread.h"
#include "base/Waitable.h"
#include "platform/ServiceManager.h"
#include "service/KernelObjects.h"

namespace tw {

class TService;

// Every service object of the process, in creation order. A service enters
// it when constructed and leaves it when destroyed.
std::vector<TService*>& ServiceList();

// "Unable to register service control handler", "SetServiceStatus".
TW_DECLARE_EXCEPTION(EService, Exception);

class TWatchDog;

// One service. Its work is the thread body (Execute), which by default waits
// for StopEvent. The thread is created suspended and started once, by
// ServiceMain or the debug run.
//
// A derived class whose body uses its own members must end the thread in its
// own destructor (TerminateAndWait after StopEvent.Signal()).
class TService : public TThread {
 public:
  TService(const std::string& serviceName, const std::string& displayName);
  ~TService() override;

  // Installation settings and state, as passed to and reported to the
  // service manager.
  std::string Dependencies;  // names, each ended by a NUL; empty: none
  uint32_t StartType = 3;    // demand start
  TServiceStatus Status;     // the status last sent
  // The process's exit code once the service has ended: non-zero when its
  // start was refused. Reported to the service manager with STOPPED. Set by
  // the service's thread and read by the program's: an atomic.
  std::atomic<uint32_t> ExitCode{0};
  std::string AccountName;                  // empty: the system account
  std::string GroupName;                    // empty: the account's own
  std::vector<std::string> ReadWritePaths;  // the folders the installed service writes into
  std::vector<std::string> Documentation;   // the installed unit's Documentation= entries
  std::string StateDirectory;               // its StateDirectory= (below /var/lib); empty for none
  bool AcceptPauseContinue = true;
  bool WatchdogEnabled = true;
  bool DebugMode = false;  // no service manager: nothing is sent, events are shown
  std::string DisplayName;
  bool Interactive = false;
  std::string Password;
  std::string ServiceName;
  uint8_t ServiceKind = 0;   // 0 service, 1 kernel driver, 2 file system driver
  uint32_t WaitHint = 1000;  // ms; also how long a stop waits for the thread
  TEvent StopEvent;
  TEventLog EventLog;

  // The entries the service manager calls, bound to this object.
  ServiceMainProc ServiceMainEntry();
  ControlHandlerProc ControlHandlerEntry();

  // The manager this service reports to; the process-wide one by default.
  void SetManager(TServiceManager& manager) { manager_ = &manager; }
  TServiceManager& Manager() const { return *manager_; }

  uint32_t ServiceType() const;
  void ReportStatus(uint32_t state);
  void SendStatus();
  // The status handle; registers the control handler on first use. Raises
  // EService when that fails.
  uintptr_t StatusHandle();

  void ServiceMain(int argc, char** argv);
  void ControlHandler(uint32_t control);

  void Stop();
  void Pause();
  void Continue();
  bool Paused() const { return !gate_.IsSet(); }

  // The body calls this at the top of its loop, where it holds no lock: it
  // returns at once while running, and while paused it blocks until Continue
  // or Stop. Returns false once a stop has been asked for.
  bool PauseGate();
  // True while the body is held in PauseGate: from then on until Continue
  // it does nothing (tests wait for this instead of for time).
  bool HeldAtGate() const { return heldAtGate_.load(std::memory_order_acquire); }

  void LogEvent(EventKind kind, const std::string& text);

  // Signalled when the watchdog gave up on a body that would not end and
  // reported STOPPED for it.
  int AbandonedFd() const { return abandoned_.Fd(); }
  bool Abandoned() const { return abandoned_.IsSet(); }
  // True while a ServiceMain call runs on this object.
  bool InServiceMain() const { return inMain_.load() > 0; }

  virtual void StartHook() {}
  // Called by the installer before the unit is made: fills the installation
  // settings from the service's own. Raises Exception to refuse the install.
  virtual void BeforeInstall() {}

 protected:
  void Execute() override;
  virtual void StopHook() {}
  virtual void InitStatus();

 private:
  friend class TWatchDog;
  void ReportError(const std::exception& e);
  void StartWatchdog();

  TServiceManager* manager_;
  uintptr_t statusHandle_ = 0;
  // Status, the status handle and one report at a time; Stop opens the
  // gate and sets the terminate flag under it, so a pause cannot close the
  // gate after a stop. Taken before the manager's lock.
  std::recursive_mutex statusLock_;
  TSignal gate_;  // open (signalled) unless paused
  TSignal abandoned_;
  std::atomic<int> inMain_{0};
  std::atomic<bool> heldAtGate_{false};
  std::mutex watchdogLock_;
  std::unique_ptr<TWatchDog> watchdog_;
};

// Watches a stopping service: up to five waits of WaitHint for its thread,
// each one that runs out reporting STOP_PENDING again. A thread cannot be
// killed safely, so when the body has still not ended the watchdog raises
// its cancel signal (which unwinds it from any platform wait) and reports
// STOPPED anyway.
class TWatchDog : public TThread {
 public:
  explicit TWatchDog(TService& service) : service_(service) {}
  ~TWatchDog() override { TerminateAndWait(); }

 protected:
  void Execute() override;

 private:
  TService& service_;
};

// ---------------------------------------------------------------------------
// The program

// Shows an operator text on standard output, a line each; "." stays on its
// line, and a leading "\r\n" ends such a line of dots.
void ShowText(const std::string& text);

bool InstallService(TService& service);
bool RemoveService(TService& service);
void DebugRun();
// The debug run's pause (SIGUSR1) and continue (SIGUSR2): every service
// that accepts them, each announced by "Pausing <name>" or "Continuing <name>".
void ConsolePauseContinue(bool pause);
// The debug run's console handler: 0 (Ctrl+C, SIGINT and SIGTERM) and 1
// (Ctrl+\ standing for Ctrl+Break) stop every service and return true; any
// other type returns false.
bool ConsoleHandler(uint32_t controlType);

// The thread that runs the service manager's dispatcher.
class TSCMCaller : public TThread {
 public:
  ~TSCMCaller() override { TerminateAndWait(); }
  bool Failed() const { return failed_.load(); }

 protected:
  void Execute() override;

 private:
  std::atomic<bool> failed_{false};
};

// Acts on the first argument: -INSTALL, -REMOVE, -DEBUG (letters in any
// case, "/" for "-"), anything else starts the dispatcher thread. False when
// installing or removing failed.
bool RunServices(int argc, char** argv);
// Waits for the dispatcher thread, if one was started, and ends it; false
// when the dispatcher could not start.
bool WaitForDispatcher();
// Destroys every service in ServiceList (which owns them: they were created
// with new). A service whose thread cannot be ended is left alone; returns
// false when there was one.
bool FreeServices();

// The program entry, to be called by main after it has called
// BlockServiceSignals() and created the service objects with new. Returns
// the exit code: 1 when installing, removing or starting the dispatcher
// failed, else the first non-zero ExitCode of a service, else 0. Frees every service in ServiceList; when a service
// thread could not be ended, ends the process with that code instead.
int ServiceProgramMain(int argc, char** argv);

}  // namespace tw
