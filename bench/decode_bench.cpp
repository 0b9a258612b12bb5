// tarnwick-decode beside other MIME readers, all as whole processes timed on
// the real clock from start to exit, with each process's peak resident
// memory (wait4):
//  - extracting a 50 MB attachment (base64): `tarnwick-decode --extract DIR`
//    beside `ripmime -i FILE -d DIR` and a Python process that reads the file
//    with its email package (policy=email.policy.default) and writes the
//    attachment;
//  - 30 MB of 3-byte lines as a plain text body: the report of
//    `tarnwick-decode` beside `ripmime`, which writes the body to a file.
// Every iteration runs each program once, the first one taking turns, so that
// a machine that slows down slows all of them. The counters give the medians,
// the speed ratio (the peer's median time over ours: above 1 we are faster),
// every side's peak memory and the machine's load (1-minute average) at the
// start and the end.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cerrno>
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

constexpr size_t kAttachmentSize = 50u << 20;
constexpr size_t kLineCount = 10u << 20;  // "ab\n": 30 MiB

std::string TempBase() { return tw::bench::TempBase("decode_bench"); }

// The message files, written once (the attachment by our encoder) by a child
// process of their own, and a folder per side. A child's peak memory as
// wait4 gives it starts at what its parent held at its spawn: the benchmark
// process itself stays small, and its own peak is reported beside.
struct Inputs {
  std::string message = TempBase() + ".eml";
  std::string lines = TempBase() + ".lines.eml";
  std::string ours = TempBase() + ".ours";
  std::string ripmime = TempBase() + ".ripmime";
  std::string python = TempBase() + ".python";

  Inputs() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      Make();
      std::_Exit(0);
    }
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  void Make() const {
    tw::TmsMessage m;
    m.Sender().SetAddress("bench@example.com");
    m.Recipients().Add("to@example.com", "To");
    m.SetSubject("Benchmark");
    m.Body().Add("One attachment follows.");
    auto item = std::make_unique<tw::TmsAttItem>();
    item->SetFileName("data.bin");
    item->SetTransferEncoding(tw::kTransferBase64);
    std::string& data = item->Data().Data();
    data.resize(kAttachmentSize);
    std::mt19937_64 gen(7);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t v = gen();
      std::memcpy(data.data() + i, &v, 8);
    }
    m.Attachments().AddItem(std::move(item));
    {
      tw::TFileStream out(message, tw::FileMode::Create);
      m.SaveToStream(out);
      out.Flush();
    }
    std::ofstream f(lines, std::ios::binary);
    f << "From: bench@example.com\r\nTo: to@example.com\r\nSubject: Short lines\r\n\r\n";
    const std::string block = [] {
      std::string b;
      for (int i = 0; i < 4096; ++i) b += "ab\n";
      return b;
    }();
    for (size_t n = 0; n < kLineCount; n += 4096) f << block;
  }
  ~Inputs() {
    std::remove(message.c_str());
    std::remove(lines.c_str());
    std::error_code ignored;  // a folder left behind in /tmp is no failure of the benchmark
    for (const std::string& dir : {ours, ripmime, python}) std::filesystem::remove_all(dir, ignored);
  }
};

Inputs& In() {
  static Inputs inputs;
  return inputs;
}

void FreshFolder(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  ::mkdir(dir.c_str(), 0755);
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// One side of a comparison: how to run it once and what it must have done.
struct Side {
  Side(const char* n, std::vector<std::string> a, std::string dir, std::string out, std::string file, uint64_t bytes)
      : name(n),
        args(std::move(a)),
        folder(std::move(dir)),
        outFile(std::move(out)),
        mustWrite(std::move(file)),
        size(bytes) {}
  const char* name;
  std::vector<std::string> args;
  std::string folder;     // emptied before each run; empty for none
  std::string outFile;    // the standard output
  std::string mustWrite;  // a file of `size` bytes the run must leave
  uint64_t size = 0;
  std::vector<double> seconds;
  double peakMiB = 0;
};

// Runs every side once per iteration, the first side taking turns; the
// iteration's time is ours (sides[0]).
void Compare(benchmark::State& state, std::vector<Side>& sides) {
  const double loadBefore = tw::bench::LoadAverage();
  size_t round = 0;
  for (auto _ : state) {
    double oursSeconds = 0;
    for (size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(round + k) % sides.size()];
      if (!side.folder.empty()) FreshFolder(side.folder);
      tw::bench::ChildRun run = tw::bench::RunChildMeasured(side.args, side.outFile);
      if (run.status != 0) {
        state.SkipWithError((std::string(side.name) + " failed").c_str());
        return;
      }
      if (!side.mustWrite.empty() && FileSize(side.mustWrite) != side.size) {
        state.SkipWithError((std::string(side.name) + " wrote no complete " + side.mustWrite).c_str());
        return;
      }
      side.seconds.push_back(run.seconds);
      side.peakMiB = std::max(side.peakMiB, run.peakMiB);
      if (&side == &sides[0]) oursSeconds = run.seconds;
    }
    state.SetIterationTime(oursSeconds);
    ++round;
  }
  const double ours = tw::bench::Median(sides[0].seconds);
  state.counters["tarnwick_ms"] = ours * 1e3;
  state.counters["tarnwick_peak_rss_mib"] = sides[0].peakMiB;
  for (size_t k = 1; k < sides.size(); ++k) {
    const std::string name = sides[k].name;
    const double theirs = tw::bench::Median(sides[k].seconds);
    state.counters[name + "_ms"] = theirs * 1e3;
    state.counters[name + "_peak_rss_mib"] = sides[k].peakMiB;
    state.counters["speed_vs_" + name] = ours > 0 ? theirs / ours : 0;
  }
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  state.counters["bench_process_peak_rss_mib"] = static_cast<double>(self.ru_maxrss) / 1024.0;
  state.counters["load_before"] = loadBefore;
  state.counters["load_after"] = tw::bench::LoadAverage();
}

void BM_Extract50MB(benchmark::State& state) {
  Inputs& in = In();
  std::vector<Side> sides = {
      {"tarnwick",
       {TARNWICK_DECODE, "--extract", in.ours, in.message},
       in.ours,
       "/dev/null",
       in.ours + "/data.bin",
       kAttachmentSize},
      {"ripmime",
       {"ripmime", "-i", in.message, "-d", in.ripmime},
       in.ripmime,
       "/dev/null",
       in.ripmime + "/data.bin",
       kAttachmentSize},
      {"python",
       {"/usr/bin/python3", "-c",
        "import email, email.policy, os, sys\n"
        "msg = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)\n"
        "for part in msg.iter_attachments():\n"
        "    with open(os.path.join(sys.argv[2], part.get_filename()), 'wb') as f:\n"
        "        f.write(part.get_payload(decode=True))\n",
        in.message, in.python},
       in.python,
       "/dev/null",
       in.python + "/data.bin",
       kAttachmentSize},
  };
  Compare(state, sides);
}

void BM_ShortLines30MB(benchmark::State& state) {
  Inputs& in = In();
  // Our report holds every line: "Body: N lines", then the lines.
  const std::string report = in.ours + ".report";
  std::vector<Side> sides = {
      {"tarnwick", {TARNWICK_DECODE, in.lines}, "", report, "", 0},
      {"ripmime", {"ripmime", "-i", in.lines, "-d", in.ripmime}, in.ripmime, "/dev/null", "", 0},
  };
  Compare(state, sides);
  // The report lists every body line.
  if (!state.error_occurred() && FileSize(report) < 3 * kLineCount)
    state.SkipWithError("tarnwick-decode reported fewer lines than the body holds");
  std::remove(report.c_str());
}

}  // namespace

BENCHMARK(BM_Extract50MB)->Iterations(11)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortLines30MB)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
