// Postfix's smtp-sink and smtp-source, unpacked from the Debian package by
// bench/smtp_peers.sh, started and stopped by the benchmarks by process id.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/SmtpPeers.h"

extern char** environ;

namespace tw::bench {

// This process's environment without the variables that start with
// `dropPrefix`.
inline std::vector<std::string> EnvironmentWithout(const std::string& dropPrefix) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind(dropPrefix, 0) != 0) env.emplace_back(*e);
  return env;
}

// Starts `args` with the environment `env`; its output goes to `out` (a pipe
// end) or /dev/null, its input comes from `in` when given, its errors go to
// /dev/null.
inline pid_t SpawnWith(std::vector<std::string> args, std::vector<std::string> env, int out = -1, int in = -1) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  if (out >= 0)
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// Starts a program with the unpacked package's libraries on its library
// path.
inline pid_t Spawn(const std::string& postfixRoot, std::vector<std::string> args, int out = -1, int in = -1) {
  std::vector<std::string> env = EnvironmentWithout("LD_LIBRARY_PATH=");
  env.push_back("LD_LIBRARY_PATH=" + postfixRoot + "/usr/lib/postfix");
  return SpawnWith(std::move(args), std::move(env), out, in);
}

// Pins this process to one CPU (the last one it may use, or
// TARNWICK_BENCH_CPU; -1 leaves it free); the sink and the programs it
// starts afterwards inherit it, as single-session loopback figures swing
// widely with CPU placement.
inline void PinToOneCpu() {
  const char* want = std::getenv("TARNWICK_BENCH_CPU");
  int cpu = want ? std::atoi(want) : -2;
  if (cpu == -1) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  if (cpu < 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpu = c;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

inline int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits up to `seconds` for the child's end; then kills it and reaps it.
// Its exit status, or -1 when it was killed or ended by a signal.
inline int WaitExitWithin(pid_t pid, int seconds) {
  for (int waited = 0; waited < seconds * 100; ++waited) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0 && errno != EINTR) return -1;
    poll(nullptr, 0, 10);
  }
  kill(pid, SIGKILL);
  WaitExit(pid);
  return -1;
}

// Runs bench/<script> and returns what it printed, without the final line end.
inline std::string RunBenchScript(const std::string& script) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = Spawn("", {"/bin/bash", std::string(TARNWICK_SOURCE_DIR) + "/bench/" + script}, p[1]);
  close(p[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  if (WaitExit(pid) != 0) throw std::runtime_error("bench/" + script + " failed");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline bool Accepting(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// smtp-sink on a free loopback port, stopped by its process id.
class SmtpSink {
 public:
  ~SmtpSink() { Stop(); }

  void Start(const std::string& postfixRoot) {
    port_ = tw::test::UnusedLoopbackPort();
    std::vector<std::string> args = {postfixRoot + "/usr/sbin/smtp-sink"};
    if (geteuid() == 0) args.insert(args.end(), {"-u", "nobody"});
    args.push_back("127.0.0.1:" + std::to_string(port_));
    args.push_back("1000");
    pid_ = Spawn(postfixRoot, args);
    for (int i = 0; i < 500 && !Accepting(port_); ++i) poll(nullptr, 0, 10);
    if (!Accepting(port_)) throw std::runtime_error("smtp-sink does not accept connections");
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    WaitExit(pid_);
    pid_ = -1;
  }

  uint16_t Port() const { return port_; }

 private:
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The unpacked package and its sink, as one benchmark program uses them.
struct Postfix {
  std::string root;
  SmtpSink sink;

  void Prepare() { root = RunBenchScript("smtp_peers.sh"); }
  void StartSink() { sink.Start(root); }
  void StopSink() { sink.Stop(); }
  uint16_t Port() const { return sink.Port(); }
  pid_t Spawn(std::vector<std::string> args, int out = -1, int in = -1) const {
    return tw::bench::Spawn(root, std::move(args), out, in);
  }
};

// The main of a benchmark program against the sink: prepares the package,
// runs `setup`, starts the sink, runs the benchmarks and stops the sink.
inline int RunWithSink(int argc, char** argv, Postfix& postfix, const char* name,
                       const std::function<void()>& setup = {}) {
  benchmark::Initialize(&argc, argv);
  try {
    postfix.Prepare();
    if (setup) setup();
    postfix.StartSink();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    postfix.StopSink();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  postfix.StopSink();
  return 0;
}

}  // namespace tw::bench
