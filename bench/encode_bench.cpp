// Encoding a message with a 50 MB binary attachment (base64) and a 20 MB
// text attachment (quoted-printable), read from their files as a queued
// message is, into a file, beside the system's `base64` command on the same
// 50 MB file and Python's quopri.encodestring on the same 20 MB, run as child
// processes. Throughput is in bytes_per_second (MiB/s of attachment bytes);
// the process's peak memory is printed after the runs.
//
// Whole tarnwick-queue processes: queueing a pair with a 100 MB attachment
// beside one without, and printing a message whose attachment is a single
// line of 1 MB or 100 MB; each reports the child's peak memory (max_rss_MiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ChildRuns.h"
#include "base/Streams.h"
#include "message/Message.h"

namespace {

constexpr size_t kBinarySize = 50u << 20;
constexpr size_t kTextSize = 20u << 20;
constexpr double kMB = 1024.0 * 1024.0;

using tw::bench::RunChild;

std::string TempBase() { return tw::bench::TempBase("encode_bench"); }

// The attachment files, made once, written in blocks so that no copy of
// them is held in memory.
struct Inputs {
  std::string binaryPath = TempBase() + ".bin";
  std::string textPath = TempBase() + ".txt";
  std::string outPath = TempBase() + ".eml";
  std::string childOutPath = TempBase() + ".b64";

  Inputs() {
    std::mt19937_64 gen(42);
    std::string block(1 << 20, '\0');
    std::ofstream bin(binaryPath, std::ios::binary);
    for (size_t done = 0; done < kBinarySize; done += block.size()) {
      for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        uint64_t v = gen();
        std::memcpy(block.data() + i, &v, 8);
      }
      bin.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // Mail-like text: words, some Latin-1 letters, tabs and "=", CR LF lines
    // of varying length.
    static const char* words[] = {"message", "spool", "caf\xe9", "queue", "=",        "delivery",  "r\xe9sum\xe9",
                                  "server",  "\t",    "data",    "line",  "na\xefve", "attachment"};
    std::ofstream txt(textPath, std::ios::binary);
    std::string text;
    size_t written = 0, lineLen = 0, target = 60;
    while (written < kTextSize) {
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
      if (text.size() >= (1 << 16) || written + text.size() >= kTextSize) {
        const size_t n = std::min(text.size(), kTextSize - written);
        txt.write(text.data(), static_cast<std::streamsize>(n));
        written += n;
        text.clear();
      }
    }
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

// A message with the chosen attachments, read from their files while it is
// written, as the service does.
class BenchMessage {
 public:
  BenchMessage(bool withBinary, bool withText) {
    msg_.Sender().SetAddress("bench@example.com");
    msg_.Recipients().Add("to@example.com", "To");
    msg_.SetSubject("Benchmark");
    msg_.Body().Add("Two attachments follow.");
    if (withBinary) msg_.Attachments().AddFile(In().binaryPath).SetTransferEncoding(tw::kTransferBase64);
    if (withText) msg_.Attachments().AddFile(In().textPath).SetTransferEncoding(tw::kTransferQuotedPrintable);
  }
  tw::TmsMessage& Message() { return msg_; }

 private:
  tw::TmsMessage msg_;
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

#ifdef TARNWICK_QUEUE_PROGRAM
// Runs tarnwick-queue with `args`, output to `outFile`, under GNU time, and
// returns the wall time in seconds (negative on failure) and the command's
// peak memory. The measure comes from time, a small process: a child of
// this one would count this process's own peak too.
double RunQueueCommand(std::vector<std::string> args, const std::string& outFile, double& maxRssMiB) {
  const std::string rssFile = TempBase() + ".rss";
  args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", rssFile, TARNWICK_QUEUE_PROGRAM});
  const double secs = RunChild(std::move(args), outFile);
  double kb = 0;
  if (!(std::ifstream(rssFile) >> kb)) return -1;
  std::remove(rssFile.c_str());
  maxRssMiB = kb / 1024.0;
  return secs;
}

constexpr size_t kHundredMB = 100u << 20;

// A file of `size` bytes made once per benchmark: random bytes, or one line
// of text without a line break.
std::string MakeFile(const std::string& suffix, size_t size, bool oneLine) {
  std::string path = TempBase() + suffix;
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 gen(7);
  std::string block(1 << 20, 'x');
  for (size_t done = 0; done < size; done += block.size()) {
    for (size_t i = 0; i < block.size(); ++i)
      block[i] = oneLine ? "abcdefgh =\xe9 ."[gen() % 13] : static_cast<char>(gen());
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
  }
  return path;
}

// Argument 1: with a 100 MB attachment; 0: without.
void BM_QueueCommandQueuesAPair(benchmark::State& state) {
  const std::string file = MakeFile(".queue.pdf", kHundredMB, false);
  const std::string dir = TempBase() + ".queue";
  ::mkdir(dir.c_str(), 0755);
  double rss = 0;
  for (auto _ : state) {
    std::vector<std::string> args = {"--queue",       dir,      "--from",   "a@example.com", "--to",
                                     "b@example.com", "--body", "/dev/null"};
    if (state.range(0)) args.insert(args.end(), {"--attach", file});
    double secs = RunQueueCommand(args, "/dev/null", rss);
    if (secs < 0) {
      state.SkipWithError("tarnwick-queue --queue failed");
      break;
    }
    state.SetIterationTime(secs);
  }
  state.counters["max_rss_MiB"] = rss;
  std::filesystem::remove_all(dir);
  std::remove(file.c_str());
}

// Argument: the length in MiB of the attachment's single line.
void BM_QueueCommandPrintsASingleLineAttachment(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const std::string file = MakeFile(".line.txt", size, true);
  double rss = 0;
  for (auto _ : state) {
    double secs = RunQueueCommand(
        {"--print", "--from", "a@example.com", "--to", "b@example.com", "--body", "/dev/null", "--attach", file},
        "/dev/null", rss);
    if (secs < 0) {
      state.SkipWithError("tarnwick-queue --print failed");
      break;
    }
    state.SetIterationTime(secs);
  }
  state.counters["max_rss_MiB"] = rss;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  std::remove(file.c_str());
}
#endif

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

#ifdef TARNWICK_QUEUE_PROGRAM
BENCHMARK(BM_QueueCommandQueuesAPair)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);
BENCHMARK(BM_QueueCommandPrintsASingleLineAttachment)
    ->Arg(1)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
#endif

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  In();
  double inputMB = PeakMB();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "peak memory (VmHWM): %.1f MB after the runs, %.1f MB before them; attachments of %.0f MB are read "
      "from their files in blocks, aim at most %.0f MB more\n",
      PeakMB(), inputMB, (kBinarySize + kTextSize) / kMB, 16.0);
  return 0;
}
