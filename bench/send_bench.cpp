// tarnwick-queue --send of a 1 MB body beside postfix's smtp-source sending
// one 1 MB message, both as whole processes (one per message) into the same
// smtp-sink, every process pinned to the same CPU as the sink.
//
// Times are per process (start to exit); peak_rss_mib is the process's peak
// resident memory. The two programs take turns, so a machine that slows down
// meanwhile slows both. bench/smtp_peers.sh unpacks smtp-sink and smtp-source.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "PostfixPeers.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

tw::bench::Postfix g_postfix;

// The 1 MB body, made once.
struct Inputs {
  tw::test::TempDir dir;
  std::string body1MB = dir / "body1m.txt";
  void Make();
};

Inputs* g_inputs = nullptr;

struct Run {
  int status = -1;
  double seconds = 0;
  double peakMiB = 0;
};

// Runs a program to its end, its output to /dev/null: smtp-source with the
// unpacked package's libraries, tarnwick-queue without any library path.
Run RunProgram(const std::vector<std::string>& args) {
  Run run;
  const auto start = Clock::now();
  pid_t pid = -1;
  try {
    pid = args[0].rfind(g_postfix.root, 0) == 0
              ? tw::bench::Spawn(g_postfix.root, args)
              : tw::bench::SpawnWith(args, tw::bench::EnvironmentWithout("LD_LIBRARY_PATH="));
  } catch (const std::exception&) {
    return run;
  }
  int status = 0;
  rusage use{};
  while (wait4(pid, &status, 0, &use) < 0 && errno == EINTR) {
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peakMiB = static_cast<double>(use.ru_maxrss) / 1024.0;
  return run;
}

void Inputs::Make() {
  std::ofstream f(body1MB, std::ios::binary);
  const std::string line = std::string(70, 'x') + "\n";
  for (size_t n = 0; n < (1u << 20); n += line.size()) f << line;
}

void Report(benchmark::State& state, const Run& run, double& peak) {
  state.SetIterationTime(run.seconds);
  peak = std::max(peak, run.peakMiB);
}

void Check(benchmark::State& state, const Run& run, const char* what) {
  if (run.status != 0) state.SkipWithError((std::string(what) + " failed").c_str());
}

Run QueueSend() {
  const std::string host = "127.0.0.1:" + std::to_string(g_postfix.Port());
  return RunProgram({TARNWICK_QUEUE_PROGRAM, "--send", "--host", host, "--from", "bench@example.test", "--to",
                     "sink@example.test", "--subject", "One megabyte", "--body", g_inputs->body1MB});
}

Run SmtpSource() {
  return RunProgram({g_postfix.root + "/usr/sbin/smtp-source", "-s", "1", "-m", "1", "-l", std::to_string(1 << 20),
                     "127.0.0.1:" + std::to_string(g_postfix.Port())});
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each iteration runs both programs, in turns first, so that both meet the
// same machine; the iteration's time is tarnwick-queue's, and the counters
// give both medians and their ratio.
void BM_QueueSendBesideSmtpSource_1MB(benchmark::State& state) {
  std::vector<double> ours, theirs;
  double peakOurs = 0, peakTheirs = 0;
  for (auto _ : state) {
    const bool sourceFirst = ours.size() % 2 == 0;
    Run source, send;
    if (sourceFirst) source = SmtpSource();
    send = QueueSend();
    if (!sourceFirst) source = SmtpSource();
    Check(state, send, "tarnwick-queue --send");
    Check(state, source, "smtp-source");
    if (state.error_occurred()) break;
    Report(state, send, peakOurs);
    peakTheirs = std::max(peakTheirs, source.peakMiB);
    ours.push_back(send.seconds);
    theirs.push_back(source.seconds);
  }
  const double a = Median(ours), b = Median(theirs);
  state.counters["tarnwick_ms"] = a * 1e3;
  state.counters["smtp_source_ms"] = b * 1e3;
  state.counters["ratio"] = b > 0 ? a / b : 0;
  state.counters["peak_rss_mib"] = peakOurs;
  state.counters["smtp_source_peak_rss_mib"] = peakTheirs;
}

BENCHMARK(BM_QueueSendBesideSmtpSource_1MB)
    ->Iterations(60)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Inputs inputs;
  g_inputs = &inputs;
  return tw::bench::RunWithSink(argc, argv, g_postfix, "send_bench", [] {
    tw::bench::PinToOneCpu();
    g_inputs->Make();
  });
}
