// What the benchmarks that time other programs share: a temporary file base
// for one benchmark process, a child process run to its exit on the real
// clock (with its peak memory), medians and the machine's load.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace tw::bench {

// "$TMPDIR/tw_<name>_<pid>" (or under /tmp).
inline std::string TempBase(const std::string& name) {
  const char* t = std::getenv("TMPDIR");
  return std::string(t && *t ? t : "/tmp") + "/tw_" + name + "_" + std::to_string(::getpid());
}

// One child process's run: its exit status (-1 when it did not start or
// was killed), wall time in seconds and peak resident memory.
struct ChildRun {
  int status = -1;
  double seconds = 0;
  double peakMiB = 0;
};

// Runs a program (found on PATH) with its standard output going to
// `outFile`, to its exit; the peak memory is the child's own (wait4).
inline ChildRun RunChildMeasured(std::vector<std::string> args, const std::string& outFile) {
  ChildRun run;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  auto start = std::chrono::steady_clock::now();
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  int status = 0;
  rusage use{};
  while (::wait4(pid, &status, 0, &use) < 0 && errno == EINTR) {
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peakMiB = static_cast<double>(use.ru_maxrss) / 1024.0;
  return run;
}

// The same; returns the wall time in seconds, or a negative value when the
// program failed.
inline double RunChild(std::vector<std::string> args, const std::string& outFile) {
  ChildRun run = RunChildMeasured(std::move(args), outFile);
  return run.status == 0 ? run.seconds : -1;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The machine's load average over the last minute (/proc/loadavg).
inline double LoadAverage() {
  std::ifstream f("/proc/loadavg");
  double load = -1;
  f >> load;
  return load;
}

}  // namespace tw::bench
