#include "mailer/CommandRunner.h"

#include "base/Waitable.h"
<<<<<<< HEAD
#include "platform/Process.h"

namespace tw {

=======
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

>>>>>>> main
uint32_t RunCommand(const std::vector<std::string>& argv, int /*showWindow*/, uint32_t waitMs,
                    std::optional<std::string_view> input) {
  TProcessRun how;
  how.input = input ? TProcessRun::TInput::kText : TProcessRun::TInput::kInherit;
  if (input) how.text = *input;
  how.waitMs = waitMs;
  how.killAtDeadline = false;
  const TProcessResult r = RunProcess(argv, how);
  if (r.startError != 0) return static_cast<uint32_t>(r.startError);
  return r.timedOut ? kWaitTimeout : 0;
}

}  // namespace tw
