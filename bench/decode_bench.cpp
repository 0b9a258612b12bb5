// Extracting a 50 MB attachment (base64) from a stored message: the whole
// `tarnwick-decode --extract` process beside a whole Python process that
// reads the same file with its email package (policy=email.policy.default)
// and writes the attachment. Both are timed on the real clock from start to
// exit, five times each; compare the medians.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ChildRuns.h"
#include "base/Streams.h"
#include "message/Message.h"

namespace {

constexpr size_t kAttachmentSize = 50u << 20;

std::string TempBase() { return tw::bench::TempBase("decode_bench"); }

// The message file, written once by our encoder, and a folder per side.
struct Inputs {
  std::string message = TempBase() + ".eml";
  std::string ours = TempBase() + ".ours";
  std::string python = TempBase() + ".python";

  Inputs() {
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
    tw::TFileStream out(message, tw::FileMode::Create);
    m.SaveToStream(out);
    out.Flush();
    ::mkdir(ours.c_str(), 0755);
    ::mkdir(python.c_str(), 0755);
  }
  ~Inputs() {
    std::remove(message.c_str());
    std::error_code ignored;  // a folder left behind in /tmp is no failure of the benchmark
    std::filesystem::remove_all(ours, ignored);
    std::filesystem::remove_all(python, ignored);
  }
};

Inputs& In() {
  static Inputs inputs;
  return inputs;
}

void TimeRuns(benchmark::State& state, const std::vector<std::string>& args, const std::string& folder) {
  for (auto _ : state) {
    std::remove((folder + "/data.bin").c_str());
    double secs = tw::bench::RunChild(args, "/dev/null");
    if (secs < 0) {
      state.SkipWithError((args[0] + " failed").c_str());
      return;
    }
    struct stat st {};
    if (::stat((folder + "/data.bin").c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != kAttachmentSize) {
      state.SkipWithError((args[0] + " wrote no complete data.bin").c_str());
      return;
    }
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAttachmentSize));
}

void BM_TarnwickDecodeExtract(benchmark::State& state) {
  TimeRuns(state, {TARNWICK_DECODE, "--extract", In().ours, In().message}, In().ours);
}

void BM_PythonEmailExtract(benchmark::State& state) {
  TimeRuns(state,
           {"/usr/bin/python3", "-c",
            "import email, email.policy, os, sys\n"
            "msg = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)\n"
            "for part in msg.iter_attachments():\n"
            "    with open(os.path.join(sys.argv[2], part.get_filename()), 'wb') as f:\n"
            "        f.write(part.get_payload(decode=True))\n",
            In().message, In().python},
           In().python);
}

}  // namespace

BENCHMARK(BM_TarnwickDecodeExtract)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonEmailExtract)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
