// The queue table over a large backlog: a folder of N pairs (7,500 to
// 60,000) is listed and fed through the table's 200 slots with the real
// clock, the way the service's main loop does it (Scan, then Advance and
// TakeNext until nothing is left), each taken pair deleted and marked done
// as a worker would after sending it. No SMTP: the figure is the table's
// own cost and that of listing the folder.
//
// Counters: cpu_us_per_pair, the process's CPU time (user and system) per
// pair, which stays flat across N when the cost grows linearly; and
// pairs_per_s. The pairs' files were last written 20 seconds before, so
// none waits for its settle time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/StringUtils.h"
#include "delivery/QueueTable.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(use.ru_utime) + s(use.ru_stime);
}

void WriteFile(const std::string& path, const std::string& text, const timespec* times) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  futimens(fd, times);
  close(fd);
}

// n pairs named msg<hex>.ini / .tmp, as producers leave them.
void MakePairs(const std::string& folder, int n) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 20;
  times[1] = times[0];
  const std::string control = "[Connection]\r\nRemoteHost=127.0.0.1\r\n[Message]\r\nFromAddr=a@example.test\r\n";
  for (int i = 1; i <= n; ++i) {
    char base[32];
    std::snprintf(base, sizeof base, "/msg%X", i);
    WriteFile(folder + base + ".tmp", "body\r\n", times);
    WriteFile(folder + base + ".ini", control, times);
  }
}

void BM_FeedBacklog(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    tw::test::TempDir dir;
    const std::string queue = dir / "queue";
    mkdir(queue.c_str(), 0755);
    MakePairs(queue, n);

    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    tw::TQManager table;
    table.Directory = queue;
    table.Scan();
    int sent = 0;
    for (int idle = 0; sent < n && idle < 1000;) {
      table.Advance();
      bool any = false;
      for (std::string name = table.TakeNext(); !name.empty(); name = table.TakeNext()) {
        unlink((queue + "/" + name).c_str());
        unlink((queue + "/" + tw::ChangeFileExt(name, "tmp")).c_str());
        table.SetState(name, tw::qsDone);
        ++sent;
        any = true;
      }
      idle = any ? 0 : idle + 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds() - cpu0;
    if (sent != n) {
      state.SkipWithError(("fed " + std::to_string(sent) + " of " + std::to_string(n)).c_str());
      break;
    }
    state.SetIterationTime(seconds);
    state.counters["cpu_us_per_pair"] = cpu * 1e6 / n;
    state.counters["pairs_per_s"] = n / seconds;
  }
}

BENCHMARK(BM_FeedBacklog)
    ->Arg(7500)
    ->Arg(15000)
    ->Arg(30000)
    ->Arg(60000)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
