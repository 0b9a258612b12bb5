#include "mailer/CommandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/UniqueFd.h"
#include "base/Waitable.h"
#include "platform/Files.h"

extern char** environ;

namespace tw {

namespace {

using Fd = UniqueFd;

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

// The child's attributes: no signal blocked. Every thread of the service
// blocks the service signals, and a mask is inherited across exec, so a
// program started from one would otherwise never see SIGTERM. With
// ownGroup the child leads a process group of its own.
class SpawnAttr {
 public:
  explicit SpawnAttr(bool ownGroup) {
    ok_ = ::posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    sigset_t none;
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
    ok_ = ::posix_spawnattr_setsigmask(&attr_, &none) == 0 && ::posix_spawnattr_setpgroup(&attr_, 0) == 0 &&
          ::posix_spawnattr_setflags(&attr_, flags) == 0;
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
// child can read it at its own pace without us blocking on a pipe.
int InputFile(std::string_view text, int& err) {
  std::string tmpl = TempFolder() + "/twcmdXXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  ::unlink(tmpl.c_str());
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits for the child up to waitMs; true when it ended.
bool WaitChild(Child& child, uint32_t waitMs) {
  if (child.TryReap()) return true;
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  if (pidfd.get() >= 0) {
    struct pollfd p{pidfd.get(), POLLIN, 0};
    if (PollWithCancel(&p, 1, waitMs) > 0) return child.TryReap();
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

}  // namespace

uint32_t RunCommand(const std::vector<std::string>& argv, int /*showWindow*/, uint32_t waitMs,
                    std::optional<std::string_view> input) {
  if (argv.empty() || argv[0].empty()) return ENOENT;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  FileActions actions;
  SpawnAttr attr(false);
  if (!actions.ok() || !attr.ok()) return ENOMEM;
  int inputErr = 0;
  Fd in(input ? InputFile(*input, inputErr) : -1);
  if (input) {
    if (in.get() < 0) return static_cast<uint32_t>(inputErr);
    if (const int e = ::posix_spawn_file_actions_adddup2(actions.get(), in.get(), STDIN_FILENO)) {
      return static_cast<uint32_t>(e);
    }
  }
  pid_t pid = -1;
  if (const int e = ::posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ)) {
    return static_cast<uint32_t>(e);
  }
  Child child(pid);
  return WaitChild(child, waitMs) ? 0 : kWaitTimeout;
}

TCommandOutput RunForOutput(const std::vector<std::string>& argv, uint32_t waitMs, size_t maxBytes) {
  TCommandOutput result;
  if (argv.empty() || argv[0].empty()) {
    result.startError = ENOENT;
    return result;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    result.startError = errno;
    return result;
  }
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.startError = errno;
    return result;
  }
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);
  FileActions actions;
  // A group of its own: a time-out kills the program and whatever it started.
  SpawnAttr attr(true);
  if (!actions.ok() || !attr.ok()) {
    result.startError = ENOMEM;
    return result;
  }
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), outWrite.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), errWrite.get(), STDERR_FILENO);
  pid_t pid = -1;
  const int e = ::posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
  if (e != 0) {
    result.startError = e;
    return result;
  }
  outWrite = Fd();
  errWrite = Fd();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return ms.count() > 0 ? static_cast<uint32_t>(ms.count()) : 0u;
  };
  bool outOpen = true, errOpen = true;
  try {
    while ((outOpen || errOpen) && !result.timedOut) {
      struct pollfd p[2] = {{outOpen ? outRead.get() : -1, POLLIN, 0}, {errOpen ? errRead.get() : -1, POLLIN, 0}};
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
        } else if (into.size() < maxBytes) {
          into.append(buf, std::min(static_cast<size_t>(n), maxBytes - into.size()));
        }
      }
    }
  } catch (...) {
    ::kill(-pid, SIGKILL);
    Child reaped(pid);  // reaped in the background
    throw;
  }
  Child child(pid);
  if (!result.timedOut && !WaitChild(child, left())) result.timedOut = true;
  if (result.timedOut) {
    ::kill(-pid, SIGKILL);
    return result;  // the child is reaped in the background
  }
  if (WIFEXITED(child.status())) result.exitStatus = WEXITSTATUS(child.status());
  if (WIFSIGNALED(child.status())) result.signal = WTERMSIG(child.status());
  return result;
}

}  // namespace tw
