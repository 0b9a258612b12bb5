// What the benchmarks that run the service against smtp-sink share:
// smtp-sink with its running counters, the tarnwick program's debug run, and
// Debian's nullmailer-send as its package runs it.
#pragma once

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PostfixPeers.h"
#include "support/SmtpPeers.h"

namespace tw::bench {

using Clock = std::chrono::steady_clock;

// smtp-sink with its running counters (-c) on a pipe that a thread reads, so
// the benchmark learns when the sink has received a given number of messages.
class CountingSink {
 public:
  ~CountingSink() { Stop(); }

  // `options` go to smtp-sink before its address ("-8": no 8BITMIME).
  explicit CountingSink(const Postfix& postfix, std::vector<std::string> options = {})
      : postfix_(postfix), options_(std::move(options)) {}

  void Start() {
    port_ = tw::test::UnusedLoopbackPort();
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {postfix_.root + "/usr/sbin/smtp-sink", "-c"};
    if (geteuid() == 0) args.insert(args.end(), {"-u", "nobody"});
    args.insert(args.end(), options_.begin(), options_.end());
    args.push_back("127.0.0.1:" + std::to_string(port_));
    args.push_back("1000");
    pid_ = postfix_.Spawn(args, p[1]);
    close(p[1]);
    reader_ = std::thread([this, fd = p[0]] { Read(fd); });
    for (int i = 0; i < 500 && !Accepting(port_); ++i) poll(nullptr, 0, 10);
    if (!Accepting(port_)) throw std::runtime_error("smtp-sink does not accept connections");
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      WaitExit(pid_);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

  uint16_t Port() const { return port_; }

  int Count() {
    std::lock_guard<std::mutex> hold(lock_);
    return count_;
  }
  // Sessions the sink has seen end so far.
  int Sessions() {
    std::lock_guard<std::mutex> hold(lock_);
    return sessions_;
  }

  // Waits until the sink has counted n messages; the time it saw the n-th,
  // or false when the limit passed first or the process ended (dead).
  bool WaitFor(int n, Clock::time_point limit, Clock::time_point& at, const std::function<bool()>& dead) {
    std::unique_lock<std::mutex> hold(lock_);
    while (count_ < n) {
      if (Clock::now() >= limit) return false;
      if (dead) {
        // Asked without the lock: it may look at the sink's counts.
        hold.unlock();
        const bool ended = dead();
        hold.lock();
        if (ended) return false;
        if (count_ >= n) break;
      }
      changed_.wait_for(hold, std::chrono::milliseconds(50));
    }
    at = reachedAt_;
    return true;
  }

  // When the sink's count first reached n (the epoch when it never did).
  Clock::time_point ReachedAt(int n) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = std::lower_bound(reached_.begin(), reached_.end(), n,
                                  [](const std::pair<int, Clock::time_point>& r, int want) { return r.first < want; });
    return found == reached_.end() ? Clock::time_point{} : found->second;
  }

 private:
  // Lines such as "sess=3 quit=3 mesg=3\r": the number after the last "mesg=".
  void Read(int fd) {
    std::string pending;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      const auto now = Clock::now();
      pending.append(buf, static_cast<size_t>(n));
      size_t end = pending.rfind('\r');
      if (end == std::string::npos) continue;
      size_t at = pending.rfind("mesg=", end);
      const size_t sess = pending.rfind("sess=", end);
      if (sess != std::string::npos) {
        std::lock_guard<std::mutex> hold(lock_);
        sessions_ = std::max(sessions_, std::atoi(pending.c_str() + sess + 5));
      }
      if (at != std::string::npos) {
        std::lock_guard<std::mutex> hold(lock_);
        int seen = std::atoi(pending.c_str() + at + 5);
        if (seen > count_) {
          count_ = seen;
          reachedAt_ = now;
          reached_.emplace_back(seen, now);
        }
      }
      pending.erase(0, end + 1);
      changed_.notify_all();
    }
    close(fd);
  }

  const Postfix& postfix_;
  std::vector<std::string> options_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  int count_ = 0;
  int sessions_ = 0;
  Clock::time_point reachedAt_;
  // Each count the sink reported, with when it was read, in rising order.
  std::vector<std::pair<int, Clock::time_point>> reached_;
};

// The tarnwick program's debug run on a settings file, its standard output
// on a pipe, stopped by its process id.
class TarnwickProcess {
 public:
  // `program` is the tarnwick program to run; a `tmp` given is its TMPDIR.
  explicit TarnwickProcess(const std::string& registry, const std::string& program = TARNWICK_PROGRAM,
                           const std::string& tmp = "") {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env = EnvironmentWithout("TARNWICK_");
    env.push_back("TARNWICK_REGISTRY=" + registry);
    if (!tmp.empty()) {
      env = [&] {
        std::vector<std::string> kept;
        for (auto& e : env)
          if (e.rfind("TMPDIR=", 0) != 0) kept.push_back(std::move(e));
        return kept;
      }();
      env.push_back("TMPDIR=" + tmp);
    }
    pid_t child = -1;
    try {
      child = SpawnWith({program, "-DEBUG"}, std::move(env), p[1]);
    } catch (...) {
      close(p[0]);
      close(p[1]);
      throw;
    }
    close(p[1]);
    pid_ = child;
    // The debug run echoes every activity log line: its output is read all
    // the time, so that a full pipe never holds the service up.
    reader_ = std::thread([this, fd = p[0]] {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard<std::mutex> hold(lock_);
        if (output_.size() < kKeptOutput) output_.append(buf, static_cast<size_t>(n));
      }
      close(fd);
    });
  }

  ~TarnwickProcess() {
    Stop();
    if (reader_.joinable()) reader_.join();
  }

  pid_t Pid() const { return pid_; }

  // Waits until its output shows the text; false on its end or after 10 s.
  bool WaitForText(const std::string& text) {
    const auto limit = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (output_.find(text) != std::string::npos) return true;
      }
      if (Clock::now() >= limit || Ended()) return false;
      poll(nullptr, 0, 10);
    }
  }

  // Whether the process has ended (it is then reaped).
  bool Ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    rusage use{};
    if (wait4(pid_, &status, WNOHANG, &use) == pid_) {
      pid_ = -1;
      peakKiB_ = use.ru_maxrss;
      cpuSeconds_ = CpuSeconds(use);
      return true;
    }
    return false;
  }

  // Stops it with SIGTERM and returns its peak resident memory in MiB.
  double Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      rusage use{};
      while (wait4(pid_, &status, 0, &use) < 0 && errno == EINTR) {
      }
      peakKiB_ = use.ru_maxrss;
      cpuSeconds_ = CpuSeconds(use);
      pid_ = -1;
    }
    return static_cast<double>(peakKiB_) / 1024.0;
  }

  // The processor time (user and system) it used, once it has ended: a
  // figure the disk's and the sink's waits do not blur.
  double CpuSecondsUsed() const { return cpuSeconds_; }

 private:
  static double CpuSeconds(const rusage& use) {
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  }

  static constexpr size_t kKeptOutput = size_t{64} * 1024;  // enough for the start-up texts
  pid_t pid_ = -1;
  long peakKiB_ = 0;
  double cpuSeconds_ = 0;
  std::thread reader_;
  std::mutex lock_;
  std::string output_;
};

// nullmailer-send as the mail user, as the package runs it.
pid_t StartNullmailerSend() {
  passwd* pw = getpwnam("mail");
  if (!pw) throw std::runtime_error("no mail user");
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(127);
    execl("/usr/sbin/nullmailer-send", "nullmailer-send", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

}  // namespace tw::bench
