// The two commands as whole processes, each beside its peer in the same run,
// every process pinned to the same CPU as the sink:
//
//   BM_QueueSend_1MB / BM_SmtpSource_1MB   tarnwick-queue --send of a 1 MB
//       body against postfix's smtp-source sending one 1 MB message, one
//       process per message, into the same smtp-sink
//   BM_DecodeExtract_50MB / BM_PythonEmailExtract_50MB   tarnwick-decode
//       --extract of a message with a 50 MB base64 attachment against
//       Python's email package (policy default) saving the same attachment
//   BM_QueueAttachment_100MB / BM_QueueNoAttachment   tarnwick-queue
//       --queue of a pair with and without a 100 MB attachment
//
// Times are per process (start to exit); peak_rss_mib is the process's peak
// resident memory. bench/smtp_peers.sh unpacks smtp-sink and smtp-source.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "PostfixPeers.h"
#include "support/TempDir.h"

// Spawns command-line programs one at a time and hands their measured time and peak memory to
// Google Benchmark. RunWithSink prepares Postfix, runs the setup given by main, which writes the
// input files, and starts the sink before the benchmarks run. Each benchmark loop passes a
// RunProgram result through Check, breaks on an error and otherwise lets Report record it. The
// loops find the sink's port and the files through g_postfix and g_inputs, so both must be filled
// first.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

tw::bench::Postfix g_postfix;

// The files every benchmark uses, made once.
struct Inputs {
  // Declared first: members are initialised in declaration order, and the paths below are built
  // from it.
  tw::test::TempDir dir;
  std::string body1MB = dir / "body1m.txt";
  std::string shortBody = dir / "body.txt";
  std::string attachment50MB = dir / "attach50.bin";
  std::string attachment100MB = dir / "attach100.bin";
  std::string message50MB = dir / "message50.eml";
  std::string pythonExtract = dir / "extract.py";
  std::string queue = dir / "queue";

  // Writes from one 64 KiB block (8192 values of 8 bytes), so the file never sits whole in this
  // process. 50 MB is 52,428,800 bytes, exactly 800 blocks; for other sizes std::min cuts the last
  // write short. The fixed seed gives the same bytes in every run.
  static void RandomFile(const std::string& path, size_t size) {
    std::ofstream f(path, std::ios::binary);
    std::mt19937_64 gen(11);
    std::vector<uint64_t> block(8192);
    for (size_t done = 0; done < size; done += block.size() * 8) {
      for (auto& v : block) v = gen();
      f.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(size - done, block.size() * 8)));
    }
  }

  void Make();
};

Inputs* g_inputs = nullptr;

struct Run {
  // Stays -1 when the program could not be started; Check accepts only 0, so such a run counts as
  // failed.
  int status = -1;
  double seconds = 0;
  double peakMiB = 0;
};

// Runs a program to its end with its output to /dev/null (or to `out`).
Run RunProgram(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) != 0) env.emplace_back(*e);
  // Only programs under the unpacked package are pointed at its libraries; the others run without
  // the variable. This is a prefix test that an empty root would always pass, so Prepare has to
  // come before the first call.
  if (args[0].rfind(g_postfix.root, 0) == 0) env.push_back("LD_LIBRARY_PATH=" + g_postfix.root + "/usr/lib/postfix");
  // argv and envp point into copy and env, which must stay unchanged until posix_spawn returns.
  std::vector<std::string> copy = args;
  std::vector<char*> argv, envp;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  Run run;
  // The clock runs from just before the spawn until wait4 has reaped the child, so process
  // creation counts and building the arguments does not.
  const auto start = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  int status = 0;
  rusage use{};
  while (wait4(pid, &status, 0, &use) < 0 && errno == EINTR) {
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Linux gives ru_maxrss in KiB: 51200 becomes 50 MiB.
  run.peakMiB = static_cast<double>(use.ru_maxrss) / 1024.0;
  return run;
}

void Inputs::Make() {
  mkdir(queue.c_str(), 0755);
  {
    std::ofstream f(body1MB, std::ios::binary);
    const std::string line = std::string(70, 'x') + "\n";
    // Whole lines of 71 bytes are added until 1,048,576 is reached: 14,769 lines, or 1,048,599
    // bytes, 23 more than the length smtp-source is given.
    for (size_t n = 0; n < (1u << 20); n += line.size()) f << line;
  }
  std::ofstream(shortBody) << "The attached file.\n";
  RandomFile(attachment50MB, 50u << 20);
  RandomFile(attachment100MB, 100u << 20);
  std::ofstream(pythonExtract) << "import email, email.policy, os, sys\n"
                                  "with open(sys.argv[1], 'rb') as f:\n"
                                  "    msg = email.message_from_binary_file(f, policy=email.policy.default)\n"
                                  "for part in msg.iter_attachments():\n"
                                  "    with open(os.path.join(sys.argv[2], part.get_filename()), 'wb') as o:\n"
                                  "        o.write(part.get_payload(decode=True))\n";
  // The standard output becomes the message that both extract benchmarks read. A failure here
  // throws out of the setup, and RunWithSink returns 1 before any benchmark runs.
  Run print = RunProgram({TARNWICK_QUEUE_PROGRAM, "--print", "--from", "bench@example.test", "--to", "sink@example.test",
                          "--subject", "Fifty", "--body", shortBody, "--attach", attachment50MB},
                         message50MB);
  if (print.status != 0) throw std::runtime_error("tarnwick-queue --print failed");
}

// Call it only for a run that passed Check. The peak is the highest of the loop: runs of 40, 42
// and 41 MiB leave 42.
void Report(benchmark::State& state, const Run& run, double& peak) {
  state.SetIterationTime(run.seconds);
  peak = std::max(peak, run.peakMiB);
}

// SkipWithError marks the state but does not leave the caller's loop, so each caller tests
// error_occurred() and breaks before Report.
void Check(benchmark::State& state, const Run& run, const char* what) {
  if (run.status != 0) state.SkipWithError((std::string(what) + " failed").c_str());
}

void BM_QueueSend_1MB(benchmark::State& state) {
  const std::string host = "127.0.0.1:" + std::to_string(g_postfix.Port());
  double peak = 0;
  for (auto _ : state) {
    Run run = RunProgram({TARNWICK_QUEUE_PROGRAM, "--send", "--host", host, "--from", "bench@example.test", "--to",
                          "sink@example.test", "--subject", "One megabyte", "--body", g_inputs->body1MB});
    Check(state, run, "tarnwick-queue --send");
    if (state.error_occurred()) break;
    Report(state, run, peak);
  }
  state.counters["peak_rss_mib"] = peak;
}

void BM_SmtpSource_1MB(benchmark::State& state) {
  double peak = 0;
  for (auto _ : state) {
    Run run = RunProgram({g_postfix.root + "/usr/sbin/smtp-source", "-s", "1", "-m", "1", "-l", std::to_string(1 << 20),
                          "127.0.0.1:" + std::to_string(g_postfix.Port())});
    Check(state, run, "smtp-source");
    if (state.error_occurred()) break;
    Report(state, run, peak);
  }
  state.counters["peak_rss_mib"] = peak;
}

void Extract(benchmark::State& state, bool python) {
  const std::string out = g_inputs->dir / (python ? "python-out" : "tarnwick-out");
  mkdir(out.c_str(), 0755);
  double peak = 0;
  for (auto _ : state) {
    // Otherwise the previous iteration's file could pass the size check below though this run
    // wrote nothing. Like the stat, it stays out of the measured time, which RunProgram takes
    // around the process alone.
    unlink((out + "/" + "attach50.bin").c_str());
    Run run = python ? RunProgram({"/usr/bin/python3", g_inputs->pythonExtract, g_inputs->message50MB, out})
                     : RunProgram({TARNWICK_DECODE_PROGRAM, "--extract", out, g_inputs->message50MB});
    Check(state, run, python ? "python3" : "tarnwick-decode --extract");
    struct stat st {};
    // Exit status 0 is not enough: the file must hold exactly 52,428,800 bytes, though its
    // contents are not compared. Testing error_occurred() first keeps the message Check has set.
    if (!state.error_occurred() && (stat((out + "/attach50.bin").c_str(), &st) != 0 || st.st_size != (50 << 20)))
      state.SkipWithError("the attachment was not saved whole");
    if (state.error_occurred()) break;
    Report(state, run, peak);
  }
  state.counters["peak_rss_mib"] = peak;
}

void BM_DecodeExtract_50MB(benchmark::State& state) { Extract(state, false); }
void BM_PythonEmailExtract_50MB(benchmark::State& state) { Extract(state, true); }

void QueueOne(benchmark::State& state, bool attach) {
  double peak = 0;
  for (auto _ : state) {
    std::vector<std::string> args = {TARNWICK_QUEUE_PROGRAM, "--queue", g_inputs->queue, "--host", "127.0.0.1",
                                     "--from", "bench@example.test", "--to", "sink@example.test", "--subject",
                                     "Queued", "--body", g_inputs->shortBody};
    // This is the only difference between the two queue benchmarks, so the gap between their
    // figures is the attachment's cost.
    if (attach) args.insert(args.end(), {"--attach", g_inputs->attachment100MB});
    Run run = RunProgram(args);
    Check(state, run, "tarnwick-queue --queue");
    if (state.error_occurred()) break;
    Report(state, run, peak);
  }
  state.counters["peak_rss_mib"] = peak;
}

void BM_QueueAttachment_100MB(benchmark::State& state) { QueueOne(state, true); }
void BM_QueueNoAttachment(benchmark::State& state) { QueueOne(state, false); }

// Manual time makes the benchmark report what Report passes in. 20 iterations in 3 repetitions
// start 60 processes, and each repetition calls the function anew with its peak back at 0.
BENCHMARK(BM_QueueSend_1MB)->Iterations(20)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmtpSource_1MB)->Iterations(20)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeExtract_50MB)->Iterations(3)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonEmailExtract_50MB)->Iterations(3)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueAttachment_100MB)->Iterations(20)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueNoAttachment)->Iterations(20)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Inputs inputs;
  // Must precede RunWithSink: the setup captures nothing and reaches the files through this
  // pointer.
  g_inputs = &inputs;
  return tw::bench::RunWithSink(argc, argv, g_postfix, "commands_bench", [] {
    // Pinned before Make, so the process started there, the sink and the timed programs all
    // inherit the setting.
    tw::bench::PinToOneCpu();
    g_inputs->Make();
  });
}
