// Encoding a message with a 50 MB binary attachment (base64) and a 20 MB
// text attachment (quoted-printable) from memory into a file, beside the
// system's `base64` command on the same 50 MB and Python's
// quopri.encodestring on the same 20 MB, run as child processes. Throughput
// is in bytes_per_second (MiB/s of attachment bytes); the process's peak
// memory is printed after the runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/Streams.h"
#include "message/Message.h"

extern char** environ;

namespace {

constexpr size_t kBinarySize = 50u << 20;
constexpr size_t kTextSize = 20u << 20;
constexpr double kMB = 1024.0 * 1024.0;

std::string TempBase() {
  const char* t = std::getenv("TMPDIR");
  return std::string(t && *t ? t : "/tmp") + "/tw_encode_bench_" + std::to_string(::getpid());
}

// The attachments live here once; each run moves them into its message and
// back, so that peak memory shows the encoder and not copies of the input.
struct Inputs {
  std::string binary;
  std::string text;
  std::string binaryPath = TempBase() + ".bin";
  std::string textPath = TempBase() + ".txt";
  std::string outPath = TempBase() + ".eml";
  std::string childOutPath = TempBase() + ".b64";

  Inputs() {
    std::mt19937_64 gen(42);
    binary.resize(kBinarySize);
    for (size_t i = 0; i + 8 <= binary.size(); i += 8) {
      uint64_t v = gen();
      std::memcpy(binary.data() + i, &v, 8);
    }
    // Mail-like text: words, some Latin-1 letters, tabs and "=", CR LF lines
    // of varying length.
    static const char* words[] = {"message", "spool", "caf\xe9", "queue", "=", "delivery", "r\xe9sum\xe9",
                                  "server",  "\t",    "data",    "line",  "na\xefve", "attachment"};
    text.reserve(kTextSize + 256);
    size_t lineLen = 0, target = 60;
    while (text.size() < kTextSize) {
      const char* w = words[gen() % (sizeof words / sizeof *words)];
      if (lineLen) {
        text += ' ';
        ++lineLen;
      }
      text += w;
      lineLen += std::strlen(w);
      if (lineLen >= target) {
        text += "\r\n";
        lineLen = 0;
        target = 40 + gen() % 120;
      }
    }
    text.resize(kTextSize);
    std::ofstream(binaryPath, std::ios::binary).write(binary.data(), static_cast<std::streamsize>(binary.size()));
    std::ofstream(textPath, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  ~Inputs() {
    std::remove(binaryPath.c_str());
    std::remove(textPath.c_str());
    std::remove(outPath.c_str());
    std::remove(childOutPath.c_str());
  }
};

Inputs& In() {
  static Inputs inputs;
  return inputs;
}

// A message holding the chosen attachments for the length of one run.
class BenchMessage {
 public:
  BenchMessage(bool withBinary, bool withText) {
    msg_.Sender().SetAddress("bench@example.com");
    msg_.Recipients().Add("to@example.com", "To");
    msg_.SetSubject("Benchmark");
    msg_.Body().Add("Two attachments follow.");
    if (withBinary) Add("data.bin", "application/octet-stream", tw::kTransferBase64, In().binary);
    if (withText) Add("notes.txt", "text/plain", tw::kTransferQuotedPrintable, In().text);
  }
  ~BenchMessage() {
    for (auto& [index, source] : taken_) std::swap(msg_.Attachments().Items(index).Data().Data(), *source);
  }
  tw::TmsMessage& Message() { return msg_; }

 private:
  void Add(const char* name, const char* type, uint8_t encoding, std::string& data) {
    auto item = std::make_unique<tw::TmsAttItem>();
    item->SetFileName(name);
    item->SetContentType(type);
    item->SetTransferEncoding(encoding);
    std::swap(item->Data().Data(), data);
    taken_.emplace_back(msg_.Attachments().AddItem(std::move(item)), &data);
  }
  tw::TmsMessage msg_;
  std::vector<std::pair<int, std::string*>> taken_;
};

// Argument 0 writes to a file, 1 to /dev/null (the cost of the file system
// left out, for comparison with the command's run to /dev/null).
const std::string& Target(const benchmark::State& state, const std::string& file) {
  static const std::string null = "/dev/null";
  return state.range(0) ? null : file;
}

void EncodeToFile(benchmark::State& state, bool withBinary, bool withText) {
  BenchMessage bm(withBinary, withText);
  size_t bytes = (withBinary ? kBinarySize : 0) + (withText ? kTextSize : 0);
  const std::string& target = Target(state, In().outPath);
  for (auto _ : state) {
    tw::TFileStream out(target, tw::FileMode::Create);
    bm.Message().SaveToStream(out);
    out.Flush();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_EncodeMessage(benchmark::State& state) { EncodeToFile(state, true, true); }
void BM_EncodeBase64Attachment(benchmark::State& state) { EncodeToFile(state, true, false); }
void BM_EncodeQuotedPrintableAttachment(benchmark::State& state) { EncodeToFile(state, false, true); }

// Runs a program with its standard output going to `outFile`; returns the
// wall time in seconds, or a negative value when it failed.
double RunChild(std::vector<std::string> args, const std::string& outFile) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  auto start = std::chrono::steady_clock::now();
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? secs : -1;
}

void BM_SystemBase64Command(benchmark::State& state) {
  In();
  for (auto _ : state) {
    double secs = RunChild({"base64", In().binaryPath}, Target(state, In().childOutPath));
    if (secs < 0) {
      state.SkipWithError("base64 failed");
      return;
    }
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBinarySize));
}

// Times quopri.encodestring alone inside the child (not the interpreter's
// start or the file read) and reports that time.
void BM_PythonQuopriEncodestring(benchmark::State& state) {
  In();
  std::string timing = TempBase() + ".py.out";
  for (auto _ : state) {
    double whole = RunChild({"/usr/bin/python3", "-c",
                             "import quopri, sys, time\n"
                             "d = open(sys.argv[1], 'rb').read()\n"
                             "t = time.perf_counter()\n"
                             "quopri.encodestring(d)\n"
                             "print(time.perf_counter() - t)\n",
                             In().textPath},
                            timing);
    double secs = 0;
    if (whole < 0 || !(std::ifstream(timing) >> secs)) {
      state.SkipWithError("python3 quopri failed");
      return;
    }
    state.SetIterationTime(secs);
  }
  std::remove(timing.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTextSize));
}

// Peak resident memory of this process so far, in MB (VmHWM).
double PeakMB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      double kb = 0;
      status >> kb;
      return kb / 1024.0;
    }
    status.ignore(1 << 12, '\n');
  }
  return -1;
}

}  // namespace

BENCHMARK(BM_EncodeMessage)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EncodeBase64Attachment)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EncodeQuotedPrintableAttachment)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_SystemBase64Command)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_PythonQuopriEncodestring)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  In();
  double inputMB = PeakMB();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "peak memory (VmHWM): %.1f MB after the runs, %.1f MB with the inputs alone; "
      "attachments %.0f MB, aim at most %.0f MB\n",
      PeakMB(), inputMB, (kBinarySize + kTextSize) / kMB, (kBinarySize + kTextSize) / kMB + 32);
  return 0;
}
