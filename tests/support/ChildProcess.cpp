/*
 * Starts a program with posix_spawn and gathers its standard output and error in one string
 * through a single pipe. The pipe is read only while a caller waits in WaitForOutput or WaitExit,
 * so output_ does not grow between those calls. out_ becomes -1 at the end of output and reaped_
 * becomes true once waitpid has collected the child; signalling, waiting and the destructor go by
 * these two marks.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tw::test {

using Clock = std::chrono::steady_clock;

namespace {
// Cut off at 0, since poll takes a negative timeout as "wait forever". Fractions are dropped, so
// 0.9 ms left counts as 0.
int Left(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    std::string name = v.substr(0, v.find('='));
    // Left out both for a new value and for a removal, so an inherited value never stands beside
    // the one set below.
    if (!env.count(name)) vars.push_back(v);
  }
  for (const auto& [name, value] : env)
    if (value) vars.push_back(name + "=" + *value);
  std::vector<char*> envp, argv;
  // These pointers lead into vars, which must not grow from here on: a push_back could move the
  // strings.
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // The parent's write end is closed by now; otherwise read would never report the end of output.
  out_ = fds[0];
  // posix_spawn returns the error number itself. The destructor does not run after a throw here,
  // so the pipe is closed by hand.
  if (rc != 0) {
    ::close(out_);
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_ >= 0) ::close(out_);
}

void ChildProcess::Signal(int sig) {
  // Once reaped, the pid may belong to another process.
  if (!reaped_) ::kill(pid_, sig);
}

bool ChildProcess::ReadSome(int timeoutMs) {
  if (out_ < 0) return false;
  struct pollfd p {
    out_, POLLIN, 0
  };
  int r = ::poll(&p, 1, timeoutMs);
  // A timeout counts as true because output may still come. A poll error gives false but leaves
  // out_ open, which is why WaitForOutput checks out_ too.
  if (r <= 0) return r == 0;
  char buf[4096];
  ssize_t n = ::read(out_, buf, sizeof buf);
  if (n <= 0) {
    ::close(out_);
    out_ = -1;
    return false;
  }
  output_.append(buf, static_cast<size_t>(n));
  return true;
}

bool ChildProcess::WaitForOutput(const std::string& needle, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (output_.find(needle) == std::string::npos) {
    if (Left(deadline) == 0) return false;
    if (!ReadSome(Left(deadline)) && out_ < 0) return output_.find(needle) != std::string::npos;
  }
  return true;
}

std::optional<int> ChildProcess::WaitExit(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The output ends when the child (and anything it left running) is gone.
  while (out_ >= 0 && Left(deadline) > 0) ReadSome(Left(deadline));
  // Runs at least once, even when reading used up the whole time.
  while (!reaped_) {
    pid_t w = ::waitpid(pid_, &status_, WNOHANG);
    if (w == pid_) {
      reaped_ = true;
      break;
    }
    if (Left(deadline) == 0) return std::nullopt;
    ::usleep(2000);
  }
  if (!WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

int ChildProcess::TermSignal() const { return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

RunOutcome RunProgram(const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env, int timeoutMs) {
  ChildProcess child(args, env);
  RunOutcome outcome;
  outcome.exitCode = child.WaitExit(timeoutMs);
  outcome.output = child.Output();
  return outcome;
}

}  // namespace tw::test
