#include "mailer/CommandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/UniqueFd.h"
#include "base/Waitable.h"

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
    int status;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return true;
    }
    return false;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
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

// An unlinked temporary file holding `text`, positioned at its start, so the
// child can read it at its own pace without us blocking on a pipe.
int InputFile(std::string_view text, int& err) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/twcmdXXXXXX";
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
  if (!actions.ok()) return ENOMEM;
  int inputErr = 0;
  Fd in(input ? InputFile(*input, inputErr) : -1);
  if (input) {
    if (in.get() < 0) return static_cast<uint32_t>(inputErr);
    if (const int e = ::posix_spawn_file_actions_adddup2(actions.get(), in.get(), STDIN_FILENO)) {
      return static_cast<uint32_t>(e);
    }
  }
  pid_t pid = -1;
  if (const int e = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ)) {
    return static_cast<uint32_t>(e);
  }
  Child child(pid);
  return WaitChild(child, waitMs) ? 0 : kWaitTimeout;
}

}  // namespace tw
