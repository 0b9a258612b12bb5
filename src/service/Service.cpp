/*
 * Runs services under the service manager or in the foreground, and installs or removes them.
 * ServiceProgramMain picks the mode from the command line; in the default mode a dispatcher thread
 * hands each service's ServiceMain to the manager, which starts the body thread, reports RUNNING
 * and waits for the thread to end. Controls arrive on other threads and meet the body through the
 * pause gate, the terminate flag and StopEvent, while statusLock_ keeps reports in order. A stop
 * that outlasts its wait passes to a watchdog. Constructed services register themselves in
 * ServiceList, and FreeServices deletes them at the end.
 */
#include "service/Service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <typeinfo>

#include "base/Format.h"
#include "base/StringUtils.h"
#include "base/UniqueFd.h"
#include "platform/MessagePump.h"
#include "platform/SystemErrors.h"

namespace tw {

// Built on the first call, so a service constructed during static initialisation already finds it.
// It holds plain pointers; FreeServices does the deleting.
std::vector<TService*>& ServiceList() {
  static std::vector<TService*> list;
  return list;
}

// ---------------------------------------------------------------------------
// The service object

TService::TService(const std::string& serviceName, const std::string& displayName)
    : DisplayName(displayName), ServiceName(serviceName), EventLog(serviceName), manager_(&tw::ServiceManager()) {
  // The gate starts open: Paused() is its negation, so a service left with a closed gate would
  // begin life paused.
  gate_.Signal();
  ServiceList().push_back(this);
}

// Wakes a body waiting for StopEvent or at the gate before waiting for its thread. The watchdog
// goes next, while the members its thread reads through service_ still exist. A failing Signal is
// swallowed because an exception must not leave a destructor.
TService::~TService() {
  try {
    StopEvent.Signal();
  } catch (const Exception&) {
  }
  gate_.Signal();
  TerminateAndWait();
  {
    std::lock_guard<std::mutex> lock(watchdogLock_);
    watchdog_.reset();
  }
  auto& list = ServiceList();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

// The returned function captures this, so the object must stay alive while a call runs;
// FreeServices checks InServiceMain() for that reason.
ServiceMainProc TService::ServiceMainEntry() {
  return [this](int argc, char** argv) { ServiceMain(argc, argv); };
}

ControlHandlerProc TService::ControlHandlerEntry() {
  return [this](uint32_t control) { ControlHandler(control); };
}

uint32_t TService::ServiceType() const {
  if (ServiceKind == 1) return kServiceKernelDriver;
  if (ServiceKind == 2) return kServiceFileSystemDriver;
  // Depends on how many services exist at the time of the call: with two in the list both are
  // share-process, with one it is own-process. Construct them all before installing or reporting.
  uint32_t type = ServiceList().size() > 1 ? kServiceShareProcess : kServiceOwnProcess;
  if (Interactive && AccountName.empty()) type |= kServiceInteractiveProcess;
  return type;
}

void TService::InitStatus() {
  Status = TServiceStatus{};
  Status.ServiceType = ServiceType();
}

void TService::ReportStatus(uint32_t state) {
  std::lock_guard<std::recursive_mutex> lock(statusLock_);
  // Runs until the control handler is registered. In a debug run SendStatus returns before
  // registering, so there each report starts from a fresh Status.
  if (statusHandle_ == 0) InitStatus();
  Status.CurrentState = state;
  Status.WaitHint = state == kServiceStopPending ? 20 : state == kServiceRunning ? 0 : WaitHint;
  Status.ControlsAccepted =
      state == kServiceStartPending ? 0 : kAcceptStop | (AcceptPauseContinue ? kAcceptPauseContinue : 0);
  SendStatus();
}

void TService::SendStatus() {
  std::lock_guard<std::recursive_mutex> lock(statusLock_);
  if (DebugMode) return;
  uint32_t state = Status.CurrentState;
  // The checkpoint shows progress within a pending state. START_PENDING sends 1 and RUNNING sets
  // 0; a stop that overruns sends 1, then 2 from Stop's second report, then 3 to 7 from the
  // watchdog's five turns, if no query comes between.
  if (state == kServiceStartPending || state == kServiceStopPending || state == kServicePausePending)
    ++Status.CheckPoint;
  else
    Status.CheckPoint = 0;
  if (!manager_->SetServiceStatus(StatusHandle(), Status)) throw EService("SetServiceStatus");
  // The hint belongs to one report: a later SendStatus answering a query repeats the state with a
  // hint of 0.
  Status.WaitHint = 0;
}

uintptr_t TService::StatusHandle() {
  std::lock_guard<std::recursive_mutex> lock(statusLock_);
  // A failed registration leaves the handle at 0, so the next report tries again.
  if (statusHandle_ == 0) {
    statusHandle_ = manager_->RegisterCtrlHandler(ServiceName, ControlHandlerEntry());
    if (statusHandle_ == 0) throw EService("Unable to register service control handler");
  }
  return statusHandle_;
}

void TService::ReportError(const std::exception& e) {
  LogEvent(ekServiceError, Format("%s raised %s: %s", ServiceName, ClassOf(e), std::string(e.what())));
}

// Runs on the manager's thread while the body runs on the service's own. inMain_ is raised for the
// whole call, also after a caught error, so that FreeServices does not delete the object under it.
void TService::ServiceMain(int, char**) {
  ++inMain_;
  try {
    ReportStatus(kServiceStartPending);
    // StopEvent is manual-reset: a signal left from before would make the default body return as
    // soon as Resume starts it.
    StopEvent.Reset();
    StartHook();
    Resume();
    {
      // A body that stopped itself at once has reported STOP_PENDING by now;
      // RUNNING must not follow it.
      std::lock_guard<std::recursive_mutex> lock(statusLock_);
      if (Status.CurrentState != kServiceStopPending) ReportStatus(kServiceRunning);
    }
    // Waits for the end of the body thread, since the service converts to a wait object on its
    // EndFd. It does not watch the abandoned signal, so it goes on waiting after the watchdog has
    // given up.
    WaitForAny({*this}, kInfinite);
    // Under the report lock: the control thread may be reporting meanwhile.
    std::lock_guard<std::recursive_mutex> lock(statusLock_);
    Status.Win32ExitCode = GetLastError();
    // A service's own code travels in the second field: with ExitCode 3 the manager gets
    // kErrorServiceSpecificError and 3. With 0 it gets the last error of this thread.
    if (ExitCode != 0) {
      Status.Win32ExitCode = kErrorServiceSpecificError;
      Status.ServiceSpecificExitCode = ExitCode.load();
    }
    ReportStatus(kServiceStopped);
  } catch (const std::exception& e) {
    try {
      ReportError(e);
    } catch (...) {
      // Reporting is the last resort; its own failure has nowhere to go.
    }
  }
  --inMain_;
}

// Exceptions end here as log entries and do not reach the manager. A control without a case of its
// own, such as a status query, resends the current state.
void TService::ControlHandler(uint32_t control) {
  try {
    switch (control) {
      case kControlStop:
      case kControlShutdown: Stop(); break;
      case kControlPause: Pause(); break;
      case kControlContinue: Continue(); break;
      default: SendStatus(); break;
    }
  } catch (const std::exception& e) {
    try {
      ReportError(e);
    } catch (...) {
      // Reporting is the last resort; its own failure has nowhere to go.
    }
  }
}

// Asks the body to end in each way it may be listening: gate, terminate flag, StopEvent, StopHook.
// The lock is released before the wait, because ServiceMain needs it to report STOPPED.
void TService::Stop() {
  {
    // Under the report lock, so that a pause on another thread either
    // closes the gate before it is opened here or sees the stop and stays out.
    std::lock_guard<std::recursive_mutex> lock(statusLock_);
    ReportStatus(kServiceStopPending);
    gate_.Signal();
    Terminate();
  }
  StopEvent.Signal();
  StopHook();
  // On the service thread itself (a start that failed) there is nothing to
  // wait for: the thread ends once this returns.
  bool ended = !IsCurrent() && WaitFor(WaitHint);
  if (!ended && WatchdogEnabled) {
    ReportStatus(kServiceStopPending);
    StartWatchdog();
  }
}

void TService::StartWatchdog() {
  std::lock_guard<std::mutex> lock(watchdogLock_);
  // A second stop finds the first watchdog still watching.
  if (watchdog_ && !watchdog_->Finished()) return;
  // A finished predecessor is destroyed by this assignment; its destructor has no running thread
  // to wait for.
  watchdog_ = std::make_unique<TWatchDog>(*this);
  watchdog_->Resume();
}

// PAUSED is reported once the gate is closed, not once the body has reached it; HeldAtGate() tells
// when the body really stands still.
void TService::Pause() {
  std::lock_guard<std::recursive_mutex> lock(statusLock_);
  // A stopping service stays on its way out.
  if (Terminated()) return;
  ReportStatus(kServicePausePending);
  gate_.Reset();
  ReportStatus(kServicePaused);
}

void TService::Continue() {
  std::lock_guard<std::recursive_mutex> lock(statusLock_);
  if (Terminated()) return;
  ReportStatus(kServiceContinuePending);
  gate_.Signal();
  ReportStatus(kServiceRunning);
}

bool TService::PauseGate() {
  // Clears the flag on each way out of the wait, including an exception that unwinds the thread
  // when it is cancelled.
  struct Held {
    std::atomic<bool>& flag;
    ~Held() { flag.store(false, std::memory_order_release); }
  };
  if (!gate_.IsSet()) {
    heldAtGate_.store(true, std::memory_order_release);
    Held held{heldAtGate_};
    // Checks the gate again after waking: a Continue followed at once by another Pause may have
    // closed it, and the body then stays held.
    while (!gate_.IsSet()) {
      int fd = gate_.Fd();
      // Leaving on failure keeps the loop from spinning on a wait that fails at once.
      if (WaitForFds(std::span<const int>(&fd, 1), false, kInfinite) == kWaitFailed) break;
    }
  }
  return !Terminated();
}

void TService::LogEvent(EventKind kind, const std::string& text) {
  if (DebugMode)
    ShowText(text);
  else
    EventLog.Write(kind, text);
}

// Does not pass through PauseGate, so for a service with this body a pause changes the reported
// state and nothing else.
void TService::Execute() { WaitForAny({StopEvent}, kInfinite); }

// With a WaitHint of 1000 ms this allows five more seconds after the one Stop has already waited,
// and returns as soon as the thread ends.
void TWatchDog::Execute() {
  TService& s = service_;
  for (int i = 0; i < 5; ++i) {
    if (s.WaitFor(s.WaitHint)) return;
    s.ReportStatus(kServiceStopPending);
  }
  {
    std::lock_guard<std::recursive_mutex> lock(s.statusLock_);
    // ServiceMain may have reported STOPPED since the last wait; cancelling and reporting again
    // would then be wrong.
    if (s.Status.CurrentState == kServiceStopped) return;
  }
  s.Cancel();
  // Raised before the report, so that DebugRun and FreeServices learn of the giving up even if the
  // report raises.
  s.abandoned_.Signal();
  s.ReportStatus(kServiceStopped);
}

// ---------------------------------------------------------------------------
// Operator texts

namespace {
std::mutex g_showLock;
bool g_midLine = false;  // a line of dots is open
}  // namespace

// The lock keeps texts from several threads whole. Two "." and then "\r\nX stopped." print "..", a
// line end and "X stopped."; the prefix is dropped and the line end comes from g_midLine, so no
// blank line appears when no dots are open.
void ShowText(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_showLock);
  if (text == ".") {
    std::fputs(".", stdout);
    std::fflush(stdout);
    g_midLine = true;
    return;
  }
  std::string_view body = text;
  if (body.starts_with("\r\n")) body.remove_prefix(2);
  if (g_midLine) std::fputc('\n', stdout);
  g_midLine = false;
  std::fwrite(body.data(), 1, body.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Install and remove

namespace {

// The full path of the running program.
bool ProgramPath(std::string& path) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // readlink cuts a long path without an error and adds no NUL. A result that fills the buffer may
  // be cut, so it counts as too long.
  if (static_cast<size_t>(n) >= buf.size()) {
    SetLastError(kErrorFilenameTooLong);
    return false;
  }
  buf.resize(static_cast<size_t>(n));
  path = buf;
  return true;
}

// "a\0b\0" gives a and b. A last name without its NUL is still taken, and an empty string gives no
// names.
std::vector<std::string> DependencyNames(const std::string& list) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\0', start);
    if (end == std::string::npos) end = list.size();
    if (end == start) break;  // the second NUL ends the list
    names.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

}  // namespace

bool InstallService(TService& service) {
  std::string path;
  if (!ProgramPath(path)) {
    ShowText(Format("Unable to install %s - %s", service.DisplayName, LastErrorText()));
    return false;
  }
  std::unique_ptr<TSCManagerHandle> scm = ServiceManager().OpenSCManager();
  if (!scm) {
    ShowText(Format("OpenSCManager failed - %s", LastErrorText()));
    return false;
  }
  std::string packaged = scm->PackagedUnit(service.ServiceName);
  if (!packaged.empty()) {
    ShowText(Format("%s is installed by its package: %s. Nothing was changed.", service.DisplayName, packaged));
    return false;
  }
  try {
    // Must run before the configuration is filled below, since it may set the fields copied there.
    service.BeforeInstall();
  } catch (const Exception& e) {
    ShowText(Format("Unable to install %s - %s", service.DisplayName, e.Message()));
    return false;
  }
  TServiceConfig config;
  config.ServiceName = service.ServiceName;
  config.DisplayName = service.DisplayName;
  config.ServiceType = service.ServiceType();
  config.StartType = service.StartType;
  config.BinaryPath = path;
  config.Dependencies = DependencyNames(service.Dependencies);
  config.AccountName = service.AccountName;
  config.GroupName = service.GroupName;
  config.ReadWritePaths = service.ReadWritePaths;
  config.Documentation = service.Documentation;
  config.StateDirectory = service.StateDirectory;
  config.Password = service.Password;
  // The stop's own wait and the watchdog's five, with room for the body's
  // stop sequence.
  config.StopTimeoutSec = (6 * service.WaitHint + 999) / 1000 + 10;
  std::unique_ptr<TServiceHandle> svc = scm->CreateService(config);
  if (!svc) {
    ShowText(Format("CreateService failed - %s", LastErrorText()));
    return false;
  }
  ShowText(Format("%s installed.", service.DisplayName));
  if (std::string note = svc->Note(); !note.empty()) ShowText(note);
  svc.reset();
  // The service is already installed at this point, so a failure here is a warning and the result
  // stays true.
  if (!service.EventLog.RegisterSource(path)) ShowText("Warning: could not register with event logging");
  return true;
}

bool RemoveService(TService& service) {
  std::unique_ptr<TSCManagerHandle> scm = ServiceManager().OpenSCManager();
  if (!scm) {
    ShowText(Format("OpenSCManager failed - %s.", LastErrorText()));
    return false;
  }
  std::unique_ptr<TServiceHandle> svc = scm->OpenService(service.ServiceName);
  if (!svc && GetLastError() == kErrorServiceDoesNotExist) {
    std::string packaged = scm->PackagedUnit(service.ServiceName);
    if (!packaged.empty()) {
      ShowText(Format("%s is installed by its package: %s; removing the package removes it. Nothing was changed.",
                      service.DisplayName, packaged));
      return false;
    }
    // Sets the code again after the package lookup, so that the message below names the missing
    // service.
    SetLastError(kErrorServiceDoesNotExist);
  }
  if (!svc) {
    ShowText(Format("OpenService failed - %s.", LastErrorText()));
    return false;
  }
  // A refused stop, as from a service that is not running, goes straight on to the deletion.
  if (svc->Control(kControlStop, service.Status)) {
    ShowText(Format("Stopping %s", service.DisplayName));
    bool ok = svc->QueryStatus(service.Status);
    // Asks twice a second with no upper limit; it ends when the state changes or a query fails.
    // The deletion follows even if the service did not stop.
    while (ok && service.Status.CurrentState == kServiceStopPending) {
      ShowText(".");
      SleepMs(500);
      ok = svc->QueryStatus(service.Status);
    }
    if (service.Status.CurrentState == kServiceStopped)
      ShowText(Format("\r\n%s stopped.", service.DisplayName));
    else
      ShowText(Format("\r\n%s failed to stop.", service.DisplayName));
  }
  if (!svc->Delete()) {
    ShowText(Format("DeleteService failed - %s.", LastErrorText()));
    return false;
  }
  ShowText(Format("%s removed.", service.DisplayName));
  if (std::string note = svc->Note(); !note.empty()) ShowText(note);
  if (!service.EventLog.UnregisterSource()) ShowText("Warning: could not delete registry key for event logging");
  return true;
}

// ---------------------------------------------------------------------------
// The debug run

void ConsolePauseContinue(bool pause) {
  // The text appears even for a service already stopping, where Pause and Continue then do
  // nothing.
  for (TService* s : ServiceList()) {
    if (!s->AcceptPauseContinue) continue;
    ShowText(Format(pause ? "Pausing %s" : "Continuing %s", s->DisplayName));
    if (pause)
      s->Pause();
    else
      s->Continue();
  }
}

bool ConsoleHandler(uint32_t controlType) {
  if (controlType != 0 && controlType != 1) return false;
  // Services stop one after another, and each Stop may wait up to its WaitHint before the next is
  // asked.
  for (TService* s : ServiceList()) {
    ShowText(Format("Stopping %s", s->DisplayName));
    s->Stop();
  }
  return true;
}

namespace {

// Takes the console's signals on a thread of its own, so that the handler
// never runs inside a signal handler: SIGINT and SIGTERM are Ctrl+C (0),
// SIGQUIT Ctrl+Break (1), SIGHUP the console's close (2), which gets the
// default handling; SIGUSR1 and SIGUSR2 pause and continue, as they do
// under the service manager.
class TConsoleSignals : public TThread {
 public:
  ~TConsoleSignals() override { TerminateAndWait(); }

 protected:
  void Execute() override {
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&mask, s);
    // signalfd delivers signals that are blocked; one left unblocked would take its default action
    // instead.
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    UniqueFd owner(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!owner) return;
    const int fd = owner.get();
    for (;;) {
      struct pollfd p {
        fd, POLLIN, 0
      };
      if (PollWithCancel(&p, 1, kInfinite) < 0) return;
      struct signalfd_siginfo info;
      // Drains what is queued; the descriptor is non-blocking, so the read fails when nothing is
      // left and the thread polls again.
      while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGUSR1 || info.ssi_signo == SIGUSR2) {
          ConsolePauseContinue(info.ssi_signo == SIGUSR1);
          continue;
        }
        uint32_t type = info.ssi_signo == SIGQUIT ? 1 : info.ssi_signo == SIGHUP ? 2 : 0;
        if (!ConsoleHandler(type)) {
          ::signal(static_cast<int>(info.ssi_signo), SIG_DFL);
          sigset_t one;
          sigemptyset(&one);
          sigaddset(&one, static_cast<int>(info.ssi_signo));
          // Needed before the raise: a signal still blocked would stay pending and be read from
          // the descriptor again instead of ending the process.
          pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
          ::raise(static_cast<int>(info.ssi_signo));
        }
      }
    }
  }
};

}  // namespace

void DebugRun() {
  // Comes before any thread is started, because new threads inherit the signal mask.
  BlockServiceSignals();
  auto console = std::make_unique<TConsoleSignals>();
  console->Resume();
  std::vector<TService*> services = ServiceList();
  for (TService* s : services) {
    // Set before the hook and the body run, so that neither reports to a manager nor writes to the
    // event log.
    s->DebugMode = true;
    ShowText(Format("Starting %s", s->DisplayName));
    s->StartHook();
    s->Resume();
  }
  ShowText("Press <Ctrl>-Break to terminate");
  PumpMessages();
  // A thread the watchdog gave up on counts as ended.
  for (TService* s : services) {
    WaitForFds(std::vector<int>{s->EndFd(), s->AbandonedFd()}, false, kInfinite);
  }
  // The console thread lives until the services have ended, so a repeated Ctrl+C is still handled.
  // Cancelling it first ends its endless poll, for which the destructor would otherwise wait.
  console->Cancel();
  console.reset();
}

// ---------------------------------------------------------------------------
// The dispatcher and the program entry

void TSCMCaller::Execute() {
  try {
    std::vector<TDispatchEntry> table;
    for (TService* s : ServiceList()) table.push_back({s->ServiceName, s->ServiceMainEntry()});
    if (!ServiceManager().StartDispatcher(table)) throw EService("StartServiceCtrlDispatcher failed.");
  } catch (const Exception& e) {
    // Read by WaitForDispatcher after the thread has ended, and turned into exit code 1.
    failed_.store(true);
    ShowText(e.Message());
  }
}

namespace {
// Null unless RunServices started the dispatcher; WaitForDispatcher takes null to mean there is
// nothing to wait for.
std::unique_ptr<TSCMCaller> g_scmCaller;
}

namespace {
// Installing and removing are plain commands: Ctrl+C and SIGTERM end them the
// default way, also in the remover's wait for a stopping service.
void UnblockConsoleSignals() {
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&mask, s);
  pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
}
}  // namespace

bool RunServices(int argc, char** argv) {
  std::string arg = UpperCase(argc > 1 && argv[1] ? argv[1] : "");
  if (!arg.empty() && arg[0] == '/') arg[0] = '-';
  bool ok = true;
  if (arg == "-INSTALL" || arg == "-REMOVE") UnblockConsoleSignals();
  if (arg == "-INSTALL") {
    // The call stands before "&& ok", so one failure does not keep the remaining services from
    // being tried, yet the result stays false.
    for (TService* s : std::vector<TService*>(ServiceList())) ok = InstallService(*s) && ok;
  } else if (arg == "-REMOVE") {
    for (TService* s : std::vector<TService*>(ServiceList())) ok = RemoveService(*s) && ok;
  } else if (arg == "-DEBUG") {
    DebugRun();
  } else {
    g_scmCaller = std::make_unique<TSCMCaller>();
    g_scmCaller->Resume();
  }
  return ok;
}

bool WaitForDispatcher() {
  if (!g_scmCaller) return true;
  PumpMessages();
  g_scmCaller->WaitFor(kInfinite);
  bool ok = !g_scmCaller->Failed();
  g_scmCaller.reset();
  return ok;
}

// Works on a copy of the list, because each delete removes its service from the real one. A
// running body gets a polite stop first, then a cancel, each with up to WaitHint to take effect.
bool FreeServices() {
  bool clean = true;
  for (TService* s : std::vector<TService*>(ServiceList())) {
    if (s->Started() && !s->Finished()) {
      // Ask once more, then cut it off at its next wait.
      s->Terminate();
      try {
        s->StopEvent.Signal();
      } catch (const Exception&) {
      }
      // One the watchdog gave up on gets no second chance.
      if (s->Abandoned() || !s->WaitFor(s->WaitHint)) {
        s->Cancel();
        s->WaitFor(s->Abandoned() ? 100 : s->WaitHint);
      }
    }
    // Gives ServiceMain up to a second (100 times 10 ms) to send its last report after the body
    // has ended.
    for (int i = 0; i < 100 && s->InServiceMain(); ++i) SleepMs(10);
    if ((s->Started() && !s->Finished()) || s->InServiceMain()) {
      // Still running: destroying it would wait for ever or pull the object
      // from under the thread.
      clean = false;
      auto& list = ServiceList();
      list.erase(std::remove(list.begin(), list.end(), s), list.end());
      continue;
    }
    delete s;
  }
  ServiceList().clear();
  return clean;
}

int ServiceProgramMain(int argc, char** argv) {
  BlockServiceSignals();
  int code = 0;
  try {
    if (!RunServices(argc, argv)) code = 1;
    if (!WaitForDispatcher()) code = 1;
    // Must come before FreeServices, which deletes the objects. A code of 1 set above wins over a
    // service's own.
    for (TService* s : ServiceList())
      if (code == 0 && s->ExitCode.load() != 0) code = static_cast<int>(s->ExitCode.load());
  } catch (...) {
    // Errors of the entry end it silently.
  }
  if (!FreeServices()) {
    // _exit skips static destructors, which could destroy objects a remaining thread still uses;
    // it also skips the stdio flush, so that is done here.
    std::fflush(stdout);
    ::_exit(code);
  }
  return code;
}

}  // namespace tw
