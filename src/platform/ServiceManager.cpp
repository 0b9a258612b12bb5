#include "platform/ServiceManager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/StringUtils.h"
#include "base/Thread.h"
#include "base/UniqueFd.h"
#include "base/Waitable.h"
#include "platform/Process.h"
#include "platform/SystemErrors.h"

namespace tw {

// ---------------------------------------------------------------------------
// Status reports

const char* ServiceStateName(uint32_t state) {
  switch (state) {
    case kServiceStopped: return "STOPPED";
    case kServiceStartPending: return "START_PENDING";
    case kServiceStopPending: return "STOP_PENDING";
    case kServiceRunning: return "RUNNING";
    case kServiceContinuePending: return "CONTINUE_PENDING";
    case kServicePausePending: return "PAUSE_PENDING";
    case kServicePaused: return "PAUSED";
    default: return "UNKNOWN";
  }
}

std::string NotifyMessage(const TServiceStatus& status) {
  std::string msg;
  if (status.CurrentState == kServiceRunning) msg += "READY=1\n";
  if (status.CurrentState == kServiceStopPending) msg += "STOPPING=1\n";
  msg += std::string("STATUS=") + ServiceStateName(status.CurrentState) + "\n";
  if ((status.CurrentState == kServiceStartPending || status.CurrentState == kServiceStopPending) &&
      status.WaitHint != 0)
    msg += "EXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<uint64_t>(status.WaitHint) * 1000) + "\n";
  if (status.CurrentState == kServiceStopped && status.ServiceSpecificExitCode != 0)
    msg += "EXIT_STATUS=" + std::to_string(status.ServiceSpecificExitCode) + "\n";
  return msg;
}

namespace {

using Fd = UniqueFd;

bool SdNotify(const std::string& message) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) {
    SetLastError(kErrorFailedServiceControllerConnect);
    return false;
  }
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  std::memcpy(addr.sun_path, path, len);
  // "@name" is a socket in the abstract namespace.
  bool abstract = path[0] == '@';
  if (abstract) addr.sun_path[0] = '\0';
  socklen_t addrLen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len + (abstract ? 0 : 1));
  Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  ssize_t n;
  do {
    n = ::sendto(sock.get(), message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const struct sockaddr*>(&addr), addrLen);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(message.size())) {
    SetLastErrorFromErrno(n < 0 ? errno : EMSGSIZE);
    return false;
  }
  return true;
}

bool NotifySocketSet() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  return path && *path;
}

const int kServiceSignals[] = {SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGPWR, SIGINT, SIGQUIT};

// The control request a signal stands for; 0 for none.
uint32_t ControlOfSignal(uint32_t signo) {
  switch (signo) {
    case SIGTERM:
    case SIGINT: return kControlStop;
    case SIGUSR1: return kControlPause;
    case SIGUSR2: return kControlContinue;
    case SIGHUP: return kControlInterrogate;
    case SIGPWR: return kControlShutdown;
    default: return 0;
  }
}

// Whether the controls accepted by a service's last report take a request.
bool Accepts(uint32_t accepted, uint32_t control) {
  switch (control) {
    case kControlStop:
    case kControlShutdown: return accepted & kAcceptStop;
    case kControlPause:
    case kControlContinue: return accepted & kAcceptPauseContinue;
    default: return true;
  }
}

// ---------------------------------------------------------------------------
// Running systemctl

struct RunResult {
  int spawnError = 0;  // errno when the program did not start
  bool exited = false;
  int exitStatus = -1;
  std::string output;  // the first kMaxOutput bytes of standard output
};

constexpr size_t kMaxOutput = 4096;
constexpr uint32_t kRunTimeoutMs = 60000;

// systemctl's standard output captured; its standard error is the caller's,
// so that an operator sees systemctl's own reasons. One that outlives the
// time-out is killed.
RunResult RunProgram(const std::vector<std::string>& args) {
  TProcessRun how;
  how.captureOut = true;
  how.maxBytes = kMaxOutput;
  how.waitMs = kRunTimeoutMs;
  const TProcessResult r = RunProcess(args, how);
  RunResult result;
  result.spawnError = r.startError;
  result.exited = r.startError == 0 && !r.timedOut && r.signal == 0;
  result.exitStatus = r.exitStatus;
  result.output = r.out;
  return result;
}

RunResult Systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), TSystemdManager::SystemctlProgram());
  return RunProgram(args);
}

// The first line of a program's output, trimmed.
std::string FirstLine(const std::string& out) {
  size_t end = out.find_first_of("\r\n");
  return Trim(out.substr(0, end));
}

// Whether systemctl must answer: systemd runs on this machine, or the
// environment names the program to use. Otherwise a unit written or removed
// is read by systemd when it starts.
bool ManagerMustAnswer() {
  const char* prog = std::getenv("TARNWICK_SYSTEMCTL");
  return (prog && *prog) || ::access("/run/systemd/system", F_OK) == 0;
}

// Runs systemctl daemon-reload where the manager must answer; false, with
// the program and its reason as the error's detail, when it could not run
// or failed.
bool ReloadManager() {
  if (!ManagerMustAnswer()) return true;
  RunResult r = Systemctl({"daemon-reload"});
  std::string prog = TSystemdManager::SystemctlProgram();
  if (r.spawnError) {
    SetLastErrorDetail(ErrorCodeFromErrno(r.spawnError), prog + " could not be run: " + std::strerror(r.spawnError));
    return false;
  }
  if (!r.exited || r.exitStatus != 0) {
    SetLastErrorDetail(kErrorProcessAborted, r.exited
                                                 ? Format("%s daemon-reload exited with status %d", prog, r.exitStatus)
                                                 : prog + " daemon-reload was killed or timed out");
    return false;
  }
  return true;
}

// What an operator is told after a unit was written or removed without a
// running systemd.
std::string ReadAtStartNote(const std::string& unitPath) {
  if (ManagerMustAnswer()) return {};
  return "systemd is not running: it reads " + unitPath + " when it starts.";
}

// Sets the last error for a systemctl run that did not succeed; true when it did.
bool CheckRun(const RunResult& r) {
  if (r.spawnError) {
    SetLastErrorFromErrno(r.spawnError);
    return false;
  }
  if (!r.exited || r.exitStatus != 0) {
    SetLastError(kErrorProcessAborted);
    return false;
  }
  return true;
}

bool ValidUnitField(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// Names end up in file names and on systemctl's command line.
bool ValidServiceName(const std::string& name) {
  if (name.empty() || name[0] == '-' || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

// systemd expands "%" specifiers in every setting.
std::string EscapeSpecifiers(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// A quoted word of a unit file keeps every character: "\" and the quote are
// escaped, "%" specifiers doubled and, where the setting expands them
// (ExecStart=, which also splits at blanks), "$" too.
std::string QuoteWord(const std::string& word, bool expandsDollars) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += expandsDollars ? "$$" : "$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Path lists (ReadWritePaths=) split at blanks but expand no "$".
std::string QuotePath(const std::string& path) { return QuoteWord(path, false); }

std::string QuoteCommand(const std::string& path) { return QuoteWord(path, true); }

class TSystemdService : public TServiceHandle {
 public:
  TSystemdService(std::string name, std::string unitPath) : name_(std::move(name)), unitPath_(std::move(unitPath)) {}

  bool Control(uint32_t control, TServiceStatus& status) override {
    if (control == kControlInterrogate) return QueryStatus(status);
    RunResult active = Systemctl({"is-active", name_});
    if (active.spawnError) {
      SetLastErrorFromErrno(active.spawnError);
      return false;
    }
    if (FirstLine(active.output) != "active") {
      SetLastError(kErrorServiceNotActive);
      return false;
    }
    RunResult r;
    switch (control) {
      case kControlStop:
      case kControlShutdown: r = Systemctl({"stop", "--no-block", name_}); break;
      case kControlPause: r = Systemctl({"kill", "--kill-whom=main", "--signal=SIGUSR1", name_}); break;
      case kControlContinue: r = Systemctl({"kill", "--kill-whom=main", "--signal=SIGUSR2", name_}); break;
      default: SetLastError(kErrorInvalidParameter); return false;
    }
    if (!CheckRun(r)) return false;
    if (!QueryStatus(status)) {
      status = TServiceStatus{};
      status.ServiceType = kServiceOwnProcess;
      status.CurrentState =
          control == kControlStop || control == kControlShutdown ? kServiceStopPending : kServiceRunning;
    }
    return true;
  }

  bool QueryStatus(TServiceStatus& status) override {
    RunResult r = Systemctl({"show", "-p", "ActiveState", "--value", name_});
    if (!CheckRun(r)) return false;
    std::string state = FirstLine(r.output);
    uint32_t s;
    if (state == "activating")
      s = kServiceStartPending;
    else if (state == "active" || state == "reloading" || state == "refreshing")
      s = kServiceRunning;
    else if (state == "deactivating")
      s = kServiceStopPending;
    else if (state == "inactive" || state == "failed")
      s = kServiceStopped;
    else {
      SetLastError(kErrorProcessAborted);
      return false;
    }
    status = TServiceStatus{};
    status.ServiceType = kServiceOwnProcess;
    status.CurrentState = s;
    status.ControlsAccepted = s == kServiceRunning ? kAcceptStop | kAcceptPauseContinue : 0;
    return true;
  }

  bool Delete() override {
    if (::unlink(unitPath_.c_str()) != 0) {
      int err = errno;
      SetLastErrorDetail(err == ENOENT ? kErrorServiceMarkedForDelete : ErrorCodeFromErrno(err),
                         unitPath_ + ": " + std::strerror(err));
      return false;
    }
    return ReloadManager();
  }

  std::string Note() const override { return ReadAtStartNote(unitPath_); }

 private:
  std::string name_;
  std::string unitPath_;
};

class TSystemdSCManager : public TSCManagerHandle {
 public:
  explicit TSystemdSCManager(std::string dir) : dir_(std::move(dir)) {}

  std::unique_ptr<TServiceHandle> CreateService(const TServiceConfig& config) override {
    if (!ValidServiceName(config.ServiceName)) {
      SetLastError(kErrorInvalidName);
      return nullptr;
    }
    std::string text;
    if (!TSystemdManager::UnitText(config, text)) return nullptr;
    std::string path = UnitPath(config.ServiceName);
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      int err = errno;
      if (err == EEXIST)
        SetLastError(kErrorServiceExists);
      else
        SetLastErrorDetail(ErrorCodeFromErrno(err), path + ": " + std::strerror(err));
      return nullptr;
    }
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        SetLastErrorFromErrno(n < 0 ? errno : ENOSPC);
        fd.Close();
        ::unlink(path.c_str());  // no half-written unit stays behind
        return nullptr;
      }
      done += static_cast<size_t>(n);
    }
    int synced = ::fsync(fd.get()) == 0 ? 0 : errno;
    int closed = fd.Close() ? 0 : errno;
    if (synced || closed) {
      SetLastErrorFromErrno(synced ? synced : closed);
      ::unlink(path.c_str());
      return nullptr;
    }
    if (!ReloadManager()) {
      // A manager that did not take the unit leaves nothing installed.
      ::unlink(path.c_str());
      return nullptr;
    }
    return std::make_unique<TSystemdService>(config.ServiceName, path);
  }

  std::unique_ptr<TServiceHandle> OpenService(const std::string& name) override {
    if (!ValidServiceName(name)) {
      SetLastError(kErrorInvalidName);
      return nullptr;
    }
    std::string path = UnitPath(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      SetLastError(errno == ENOENT ? kErrorServiceDoesNotExist : ErrorCodeFromErrno(errno));
      return nullptr;
    }
    return std::make_unique<TSystemdService>(name, path);
  }

  std::string PackagedUnit(const std::string& name) override {
    if (!ValidServiceName(name)) return {};
    std::string path = TSystemdManager::PackagedUnitDir() + "/" + name + ".service";
    return ::access(path.c_str(), F_OK) == 0 ? path : std::string();
  }

 private:
  std::string UnitPath(const std::string& name) const { return dir_ + "/" + name + ".service"; }
  std::string dir_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The systemd manager

TSystemdManager::TSystemdManager() = default;
TSystemdManager::~TSystemdManager() = default;

std::string TSystemdManager::UnitDir() {
  const char* dir = std::getenv("TARNWICK_UNIT_DIR");
  return dir && *dir ? dir : "/etc/systemd/system";
}

std::string TSystemdManager::PackagedUnitDir() {
  const char* dir = std::getenv("TARNWICK_PACKAGED_UNIT_DIR");
  return dir && *dir ? dir : "/lib/systemd/system";
}

std::string TSystemdManager::SystemctlProgram() {
  const char* prog = std::getenv("TARNWICK_SYSTEMCTL");
  return prog && *prog ? prog : "systemctl";
}

bool TSystemdManager::UnitText(const TServiceConfig& config, std::string& text) {
  bool ok = ValidUnitField(config.DisplayName) && ValidUnitField(config.BinaryPath) &&
            ValidUnitField(config.AccountName) && ValidUnitField(config.GroupName) && !config.BinaryPath.empty();
  for (const std::string& d : config.Dependencies) ok = ok && ValidServiceName(d);
  for (const std::string& p : config.ReadWritePaths) ok = ok && ValidUnitField(p) && !p.empty();
  for (const std::string& d : config.Documentation) ok = ok && ValidUnitField(d) && d.find(' ') == std::string::npos;
  ok = ok && ValidUnitField(config.StateDirectory) && config.StateDirectory.find_first_of(" /") == std::string::npos;
  for (char c : config.AccountName + config.GroupName) ok = ok && c != ' ';
  if (!ok) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  text = "[Unit]\n";
  text += "Description=" + EscapeSpecifiers(config.DisplayName) + "\n";
  for (const std::string& d : config.Documentation) text += "Documentation=" + EscapeSpecifiers(d) + "\n";
  for (const std::string& d : config.Dependencies) {
    std::string unit = EscapeSpecifiers(d) + ".service";
    text += "Requires=" + unit + "\nAfter=" + unit + "\n";
  }
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += "ExecStart=" + QuoteCommand(config.BinaryPath) + "\n";
  if (!config.AccountName.empty()) text += "User=" + EscapeSpecifiers(config.AccountName) + "\n";
  if (!config.GroupName.empty()) text += "Group=" + EscapeSpecifiers(config.GroupName) + "\n";
  text += "TimeoutStopSec=" + std::to_string(config.StopTimeoutSec) + "\n";
  // The service writes only into the folders it is given and reads the
  // rest, /home and /tmp included: attachments are read by path when sent,
  // so /tmp stays the system's own. A "-" lets a missing folder through to
  // the service, which names it.
  text += "NoNewPrivileges=yes\n";
  text += "ProtectSystem=strict\n";
  text += "ProtectHome=read-only\n";
  for (const std::string& p : config.ReadWritePaths) text += "ReadWritePaths=" + QuotePath("-" + p) + "\n";
  if (!config.StateDirectory.empty())
    text += "StateDirectory=" + EscapeSpecifiers(config.StateDirectory) + "\nStateDirectoryMode=0700\n";
  // What a mail spooler never needs: devices, the kernel's settings,
  // modules, logs and clock, namespaces, real-time scheduling, set-ID files,
  // writable code, sockets other than local and IP ones, system calls
  // outside a service's usual set.
  text += "UMask=0027\n";
  text += "PrivateDevices=yes\n";
  text += "ProtectKernelTunables=yes\nProtectKernelModules=yes\nProtectKernelLogs=yes\n";
  text += "ProtectControlGroups=yes\nProtectClock=yes\nProtectHostname=yes\n";
  text += "ProtectProc=invisible\nProcSubset=pid\n";
  text += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n";
  text += "RestrictNamespaces=yes\nRestrictRealtime=yes\nRestrictSUIDSGID=yes\n";
  text += "LockPersonality=yes\nMemoryDenyWriteExecute=yes\nRemoveIPC=yes\n";
  text += "SystemCallArchitectures=native\nSystemCallFilter=@system-service\nSystemCallFilter=~@resources\n";
  text += "SystemCallErrorNumber=EPERM\n";
  // Room for a burst of delivered files whose freeing waits on helper
  // threads (DeferredClose.h), beside the connections; the service never
  // uses select(), so a descriptor above 1024 is safe.
  text += "LimitNOFILE=16384\n";
  // As root, only what reading producers' files and giving rewritten
  // control files back to their owners takes; as any other user, nothing.
  if (config.AccountName.empty() || config.AccountName == "root")
    text += "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER\n";
  else
    text += "CapabilityBoundingSet=\nAmbientCapabilities=\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return true;
}

uintptr_t TSystemdManager::RegisterCtrlHandler(const std::string& serviceName, ControlHandlerProc handler) {
  if (!NotifySocketSet()) {
    SetLastError(kErrorFailedServiceControllerConnect);
    return 0;
  }
  std::lock_guard<std::mutex> lock(lock_);
  for (size_t i = 0; i < registrations_.size(); ++i) {
    if (registrations_[i].name == serviceName) {
      registrations_[i].handler = std::move(handler);
      return i + 1;
    }
  }
  Registration reg;
  reg.name = serviceName;
  reg.handler = std::move(handler);
  reg.pending = early_;
  registrations_.push_back(std::move(reg));
  return registrations_.size();
}

bool TSystemdManager::SetServiceStatus(uintptr_t statusHandle, const TServiceStatus& status) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (statusHandle == 0 || statusHandle > registrations_.size()) {
      SetLastError(kErrorInvalidHandle);
      return false;
    }
  }
  if (!SdNotify(NotifyMessage(status))) return false;
  std::lock_guard<std::mutex> lock(lock_);
  Registration& reg = registrations_[statusHandle - 1];
  reg.accepted = status.ControlsAccepted;
  if (status.CurrentState == kServiceStopped) reg.stopped = true;
  // Held-back requests may be accepted now.
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    ssize_t r = ::write(wakeFd_, &one, sizeof one);
    (void)r;
  }
  return true;
}

bool TSystemdManager::StartDispatcher(const std::vector<TDispatchEntry>& table) {
  if (!NotifySocketSet()) {
    SetLastError(kErrorFailedServiceControllerConnect);
    return false;
  }
  if (table.empty()) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGPWR, SIGINT}) sigaddset(&mask, s);
  // Normally done in main already; blocking here too keeps this thread from
  // taking the signals the default way.
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  Fd sigFd(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (sigFd.get() < 0 || wake.get() < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (wakeFd_ >= 0) {
      SetLastError(kErrorServiceAlreadyRunning);
      return false;
    }
    wakeFd_ = wake.get();
  }
  struct Clear {
    TSystemdManager* self;
    ~Clear() {
      std::lock_guard<std::mutex> lock(self->lock_);
      self->wakeFd_ = -1;
    }
  } clear{this};

  // Each main runs on a thread of its own; its end is a shared signal, so the
  // thread may outlive this call.
  struct Main {
    std::string name;
    std::shared_ptr<TSignal> ended = std::make_shared<TSignal>();
  };
  std::vector<Main> mains;
  mains.reserve(table.size());
  for (const TDispatchEntry& e : table) mains.push_back({e.ServiceName});
  for (size_t i = 0; i < table.size(); ++i) {
    std::shared_ptr<TSignal> ended = mains[i].ended;
    ServiceMainProc proc = table[i].ServiceMain;
    std::string name = table[i].ServiceName;
    try {
      std::thread([proc, name, ended] {
        std::string arg0 = name;
        char* argv[] = {arg0.data(), nullptr};
        try {
          if (proc) proc(1, argv);
        } catch (...) {
          // The service's main reports its own errors; nothing may escape a
          // detached thread, and the dispatcher must still hear that it ended.
        }
        ended->Signal();
      }).detach();
    } catch (const std::system_error&) {
      mains[i].ended->Signal();
    }
  }

  auto allDone = [&] {
    std::lock_guard<std::mutex> lock(lock_);
    for (const Main& m : mains) {
      if (m.ended->IsSet()) continue;
      bool stopped = false;
      for (const Registration& r : registrations_)
        if (r.name == m.name && r.stopped) stopped = true;
      if (!stopped) return false;
    }
    return true;
  };

  while (!allDone()) {
    // Ends stay signalled, so only mains still running are watched.
    std::vector<struct pollfd> fds = {{sigFd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    for (const Main& m : mains)
      if (!m.ended->IsSet()) fds.push_back({m.ended->Fd(), POLLIN, 0});
    int r = PollWithCancel(fds.data(), fds.size(), kInfinite);
    if (r < 0) break;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      ssize_t n = ::read(wake.get(), &v, sizeof v);
      (void)n;
    }
    if (fds[0].revents & POLLIN) {
      struct signalfd_siginfo info;
      while (::read(sigFd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        uint32_t control = ControlOfSignal(info.ssi_signo);
        if (control == 0) continue;
        std::lock_guard<std::mutex> lock(lock_);
        if (registrations_.empty()) early_.push_back(control);
        for (Registration& reg : registrations_) reg.pending.push_back(control);
      }
    }
    DeliverPending();
  }
  // A main that reported STOPPED returns right after; give it the moment.
  std::vector<int> ends;
  ends.reserve(mains.size());
  for (const Main& m : mains) ends.push_back(m.ended->Fd());
  WaitForFds(ends, true, 1000);
  return true;
}

void TSystemdManager::DeliverPending() {
  for (;;) {
    ControlHandlerProc handler;
    uint32_t control = 0;
    {
      std::lock_guard<std::mutex> lock(lock_);
      for (Registration& reg : registrations_) {
        if (reg.stopped) reg.pending.clear();
        // A starting service accepts nothing yet: its requests wait. Once
        // it has settled, a request it does not accept is refused, so that
        // it cannot hold back a stop queued behind it.
        while (reg.accepted != 0 && !reg.pending.empty() && !Accepts(reg.accepted, reg.pending.front()))
          reg.pending.erase(reg.pending.begin());
        if (reg.pending.empty() || !reg.handler || !Accepts(reg.accepted, reg.pending.front())) continue;
        control = reg.pending.front();
        reg.pending.erase(reg.pending.begin());
        handler = reg.handler;
        break;
      }
    }
    if (!handler) return;
    try {
      handler(control);
    } catch (const Exception&) {
    }
  }
}

std::unique_ptr<TSCManagerHandle> TSystemdManager::OpenSCManager() {
  std::string dir = UnitDir();
  struct stat st {};
  auto fail = [&](uint32_t code, int err) {
    SetLastErrorDetail(code, "unit folder " + dir + ": " + std::strerror(err));
    return nullptr;
  };
  if (::stat(dir.c_str(), &st) != 0) return fail(ErrorCodeFromErrno(errno), errno);
  if (!S_ISDIR(st.st_mode)) return fail(kErrorPathNotFound, ENOTDIR);
  if (::access(dir.c_str(), W_OK) != 0) return fail(ErrorCodeFromErrno(errno), errno);
  return std::make_unique<TSystemdSCManager>(dir);
}

// ---------------------------------------------------------------------------
// The manager in force

namespace {
std::atomic<TServiceManager*> g_manager{nullptr};
}

TServiceManager& ServiceManager() {
  static TSystemdManager systemd;
  TServiceManager* m = g_manager.load();
  return m ? *m : systemd;
}

void SetServiceManager(TServiceManager* manager) { g_manager.store(manager); }

void BlockServiceSignals() {
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : kServiceSignals) sigaddset(&mask, s);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
}

}  // namespace tw
