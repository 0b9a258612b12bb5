#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/UniqueFd.h"
#include "base/Waitable.h"
#include "platform/Files.h"

extern char** environ;

namespace tw {

namespace {

// The signals a program must find at their default handling: those the
// service takes over, and SIGPIPE.
constexpr int kDefaultSignals[] = {SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGPWR, SIGINT, SIGQUIT, SIGPIPE};

// Owns a spawned child until it has been reaped; a child that outlives the
// wait (or a wait cut short by cancellation) is reaped by a detached thread
// so that it never stays a zombie.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ <= 0) return;
    const pid_t pid = pid_;
    try {
      std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (...) {
      // No thread to spare: the child is reaped when this process ends.
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // True when the child has ended; reaps it.
  bool TryReap() {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid_) status_ = status;
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return true;
    }
    return false;
  }
  pid_t pid() const { return pid_; }
  // The wait status of a reaped child.
  int status() const { return status_; }

 private:
  pid_t pid_;
  int status_ = 0;
};

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  explicit SpawnAttr(bool ownGroup) {
    ok_ = ::posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : kDefaultSignals) sigaddset(&defaults, s);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
    ok_ = ::posix_spawnattr_setsigmask(&attr_, &none) == 0 && ::posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
          ::posix_spawnattr_setpgroup(&attr_, 0) == 0 && ::posix_spawnattr_setflags(&attr_, flags) == 0;
  }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// An unlinked temporary file holding `text`, positioned at its start, so the
// child reads it at its own pace without this process blocking on a pipe.
UniqueFd InputFile(std::string_view text, int& err) {
  std::string tmpl = TempFolder() + "/twcmdXXXXXX";
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) {
    err = errno;
    return fd;
  }
  ::unlink(tmpl.c_str());
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      return UniqueFd();
    }
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) {
    err = errno;
    return UniqueFd();
  }
  return fd;
}

// Waits for the child up to waitMs; true when it ended.
bool WaitChild(Child& child, uint32_t waitMs) {
  if (child.TryReap()) return true;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  if (pidfd) {
    struct pollfd p {
      pidfd.get(), POLLIN, 0
    };
    PollWithCancel(&p, 1, waitMs);
    return child.TryReap();
  }
  // No process descriptors on this kernel: poll the child's state.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (!child.TryReap()) {
    if (waitMs != kInfinite && std::chrono::steady_clock::now() >= deadline) return false;
    SleepMs(1);
  }
  return true;
}

struct Pipe {
  UniqueFd read, write;
  int Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
    return 0;
  }
};

}  // namespace

TProcessResult RunProcess(const std::vector<std::string>& argv, const TProcessRun& how) {
  TProcessResult result;
  if (argv.empty() || argv[0].empty()) {
    result.startError = ENOENT;
    return result;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  FileActions actions;
  SpawnAttr attr(how.ownGroup);
  if (!actions.ok() || !attr.ok()) {
    result.startError = ENOMEM;
    return result;
  }
  UniqueFd in;
  if (how.input == TProcessRun::TInput::kText) {
    in = InputFile(how.text, result.startError);
    if (!in) return result;
    result.startError = ::posix_spawn_file_actions_adddup2(actions.get(), in.get(), STDIN_FILENO);
  } else if (how.input == TProcessRun::TInput::kNull) {
    result.startError = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (result.startError != 0) return result;
  Pipe out, err;
  for (auto [capture, pipe, target] :
       {std::tuple{how.captureOut, &out, STDOUT_FILENO}, {how.captureErr, &err, STDERR_FILENO}}) {
    if (!capture) continue;
    if ((result.startError = pipe->Open()) != 0) return result;
    if ((result.startError = ::posix_spawn_file_actions_adddup2(actions.get(), pipe->write.get(), target)) != 0)
      return result;
  }
  pid_t pid = -1;
  if ((result.startError = ::posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ)) != 0)
    return result;
  out.write = UniqueFd();
  err.write = UniqueFd();
  in = UniqueFd();
  Child child(pid);
  auto stop = [&] {
    if (how.killAtDeadline) ::kill(how.ownGroup ? -pid : pid, SIGKILL);
  };

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(how.waitMs);
  auto left = [&]() -> uint32_t {
    if (how.waitMs == kInfinite) return kInfinite;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return ms.count() > 0 ? static_cast<uint32_t>(std::min<int64_t>(ms.count(), kInfinite - 1)) : 0u;
  };
  try {
    // Both outputs are read until the program closes them, so that neither
    // pipe fills while the other is waited on.
    bool outOpen = bool(out.read), errOpen = bool(err.read);
    while (outOpen || errOpen) {
      struct pollfd p[2] = {{outOpen ? out.read.get() : -1, POLLIN, 0}, {errOpen ? err.read.get() : -1, POLLIN, 0}};
      const uint32_t ms = left();
      if (ms == 0 || PollWithCancel(p, 2, ms) == 0) {
        result.timedOut = true;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0 || p[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::string& into = i == 0 ? result.out : result.err;
        if (n <= 0) {
          (i == 0 ? outOpen : errOpen) = false;
        } else if (into.size() < how.maxBytes) {
          into.append(buf, std::min(static_cast<size_t>(n), how.maxBytes - into.size()));
        }
      }
    }
    if (!result.timedOut && !WaitChild(child, left())) result.timedOut = true;
  } catch (...) {
    // Cancelled: the program must not outlive its caller's wait; rethrown
    // after it is stopped, the child is reaped in the background.
    stop();
    throw;
  }
  if (result.timedOut) {
    stop();
    return result;  // the child is reaped in the background
  }
  if (WIFEXITED(child.status())) result.exitStatus = WEXITSTATUS(child.status());
  if (WIFSIGNALED(child.status())) result.signal = WTERMSIG(child.status());
  return result;
}

}  // namespace tw
