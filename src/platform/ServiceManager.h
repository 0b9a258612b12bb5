// The service control manager as the service host sees it: registering a
// control handler, status reports, the dispatcher that runs each service's
// main entry and turns requests into control codes, and the administrative
// side (create, open, stop, query and delete an installed service).
//
// The implementation here is TSystemdManager (unit files, systemctl,
// sd_notify datagrams and signals); the tests' recording stand-in is
// tests/support/RecordingManager.
//
// Every failing operation returns false, 0 or nullptr and sets the calling
// thread's last error (platform/SystemErrors.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tw {

// Service states.
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServiceContinuePending = 5;
constexpr uint32_t kServicePausePending = 6;
constexpr uint32_t kServicePaused = 7;

// Control codes.
constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlPause = 2;
constexpr uint32_t kControlContinue = 3;
constexpr uint32_t kControlInterrogate = 4;
constexpr uint32_t kControlShutdown = 5;

// Controls accepted.
constexpr uint32_t kAcceptStop = 1;
constexpr uint32_t kAcceptPauseContinue = 2;

// Service types.
constexpr uint32_t kServiceKernelDriver = 0x1;
constexpr uint32_t kServiceFileSystemDriver = 0x2;
constexpr uint32_t kServiceOwnProcess = 0x10;
constexpr uint32_t kServiceShareProcess = 0x20;
constexpr uint32_t kServiceInteractiveProcess = 0x100;

struct TServiceStatus {
  uint32_t ServiceType = 0;
  uint32_t CurrentState = 0;
  uint32_t ControlsAccepted = 0;
  uint32_t Win32ExitCode = 0;
  uint32_t ServiceSpecificExitCode = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;
};

// "STOPPED", "START_PENDING", ... "PAUSED"; "UNKNOWN" for other values.
const char* ServiceStateName(uint32_t state);
// The sd_notify datagram of a status report: STATUS=<state name>, plus
// EXTEND_TIMEOUT_USEC for pending starts and stops with a wait hint, READY=1
// when running and STOPPING=1 when stopping; lines end in "\n".
std::string NotifyMessage(const TServiceStatus& status);

using ServiceMainProc = std::function<void(int argc, char** argv)>;
using ControlHandlerProc = std::function<void(uint32_t control)>;

struct TDispatchEntry {
  std::string ServiceName;
  ServiceMainProc ServiceMain;
};

// What an installed service is made of.
struct TServiceConfig {
  std::string ServiceName;
  std::string DisplayName;
  uint32_t ServiceType = kServiceOwnProcess;
  uint32_t StartType = 3;  // demand start
  std::string BinaryPath;
  std::vector<std::string> Dependencies;
  std::string AccountName;  // empty: the system account
  std::string GroupName;    // empty: the account's own
  std::string Password;     // not stored anywhere: the service manager needs none
  // Folders the service writes into; it reads every other, writes no other.
  std::vector<std::string> ReadWritePaths;
  // The unit's Documentation= entries ("man:tarnwick(8)").
  std::vector<std::string> Documentation;
  // StateDirectory= below /var/lib, the service's own writable state
  // (mode 0700, owned by its user); empty for none.
  std::string StateDirectory;
  uint32_t StopTimeoutSec = 30;
};

// An opened installed service; closed when destroyed.
class TServiceHandle {
 public:
  virtual ~TServiceHandle() = default;
  // Sends a control code; status receives the service's state afterwards.
  virtual bool Control(uint32_t control, TServiceStatus& status) = 0;
  virtual bool QueryStatus(TServiceStatus& status) = 0;
  virtual bool Delete() = 0;
  // What the operator should know after the service was created or deleted
  // (a manager that is not running reads the change when it starts); empty
  // when nothing.
  virtual std::string Note() const { return {}; }
};

// An opened control manager; closed when destroyed.
class TSCManagerHandle {
 public:
  virtual ~TSCManagerHandle() = default;
  virtual std::unique_ptr<TServiceHandle> CreateService(const TServiceConfig& config) = 0;
  virtual std::unique_ptr<TServiceHandle> OpenService(const std::string& serviceName) = 0;
  // The unit a package installed for the service, which the installer and
  // the remover leave alone; empty when there is none.
  virtual std::string PackagedUnit(const std::string& serviceName) { return {}; }
};

class TServiceManager {
 public:
  virtual ~TServiceManager() = default;

  // Registers the handler of a service's control requests; returns the
  // status handle, 0 on failure.
  virtual uintptr_t RegisterCtrlHandler(const std::string& serviceName, ControlHandlerProc handler) = 0;
  virtual bool SetServiceStatus(uintptr_t statusHandle, const TServiceStatus& status) = 0;
  // Runs every entry's main on a thread of its own and serves control
  // requests on the calling thread; returns when every service has reported
  // STOPPED or its main has returned.
  virtual bool StartDispatcher(const std::vector<TDispatchEntry>& table) = 0;

  virtual std::unique_ptr<TSCManagerHandle> OpenSCManager() = 0;
};

// The manager in force: the systemd one unless a test installed another.
TServiceManager& ServiceManager();
// Installs a manager for the process (nullptr: back to systemd). The caller
// keeps it alive while installed.
void SetServiceManager(TServiceManager* manager);

// Blocks the signals that the dispatcher and the debug console take
// (SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGPWR, SIGINT, SIGQUIT) in the calling
// thread. Called first thing in main, before any thread exists, every thread
// inherits the mask and the signals reach only the threads that wait for them.
void BlockServiceSignals();

// systemd: units in /etc/systemd/system (or TARNWICK_UNIT_DIR), systemctl
// from TARNWICK_SYSTEMCTL or PATH, status reports to NOTIFY_SOCKET. Creating
// and deleting a unit run `systemctl daemon-reload` and fail when it fails,
// where systemd runs (/run/systemd/system exists) or TARNWICK_SYSTEMCTL
// names the program; without either, the unit is written or removed alone.
// The dispatcher maps SIGTERM to stop, SIGUSR1 pause, SIGUSR2 continue,
// SIGHUP interrogate, SIGPWR shutdown; SIGINT also stops.
class TSystemdManager : public TServiceManager {
 public:
  TSystemdManager();
  ~TSystemdManager() override;

  uintptr_t RegisterCtrlHandler(const std::string& serviceName, ControlHandlerProc handler) override;
  bool SetServiceStatus(uintptr_t statusHandle, const TServiceStatus& status) override;
  bool StartDispatcher(const std::vector<TDispatchEntry>& table) override;
  std::unique_ptr<TSCManagerHandle> OpenSCManager() override;

  static std::string UnitDir();
  // The folder of units installed by packages: /lib/systemd/system, or
  // TARNWICK_PACKAGED_UNIT_DIR.
  static std::string PackagedUnitDir();
  static std::string SystemctlProgram();
  // The unit file text of a service; false (last error 87) when a field
  // holds a character a unit file cannot carry.
  static bool UnitText(const TServiceConfig& config, std::string& text);

 private:
  struct Registration {
    std::string name;
    ControlHandlerProc handler;
    uint32_t accepted = 0;          // controls accepted by the last report
    bool stopped = false;           // STOPPED reported
    std::vector<uint32_t> pending;  // requests not accepted yet
  };
  // Calls the handlers with the requests their services accept now.
  void DeliverPending();

  std::mutex lock_;
  std::vector<Registration> registrations_;
  std::vector<uint32_t> early_;  // requests that came before any registration
  int wakeFd_ = -1;              // the running dispatcher's wake-up, or -1
};

}  // namespace tw
