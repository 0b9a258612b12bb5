// Cost of reading a queued control file's keys (one parse, many lookups,
// against one file read per key), of one atomic Failures write, and of a
// queue scan that fills the whole table.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/Format.h"
#include "delivery/QueueTable.h"
#include "delivery/Settings.h"
#include "platform/ProfileFile.h"
#include "support/TempDir.h"

namespace {

// The two key-reading benchmarks carry the total of 30 in their names, so a key added or dropped
// here changes what they measure.
std::vector<std::string> Keys() {
  std::vector<std::string> keys = {"RemoteHost",    "TimeOut",    "FromName",         "FromAddr",       "ReplyTo",
                                   "Subject",       "LastResp",   "Organization",     "DateTime",       "PGPPath",
                                   "PGPParams",     "PGPTimeOut", "ContentType",      "CustomCharSet",  "Encoding",
                                   "CharSet",       "Priority",   "WordWrapLength",   "Urgent",         "ConfirmRead",
                                   "ReturnReceipt", "WordWrap",   "UseMSMailHeaders", "SuppressMsgBody"};
  // Adds NTO1, ATO1 up to NTO3, ATO3: six keys on top of the 24 fixed ones.
  for (int i = 1; i <= 3; ++i) {
    keys.push_back(tw::Format("NTO%d", i));
    keys.push_back(tw::Format("ATO%d", i));
  }
  return keys;  // 30
}

std::string ControlFile() {
  // The text ends with the [Message] header, so every line appended below falls into that section.
  std::string text =
      "[Connection]\r\nRemoteHost=mail.example.com;backup.example.com\r\nTimeOut=30\r\n\r\n[Message]\r\n";
  for (const auto& k : Keys()) {
    // These two already stand under [Connection]; the other 28 keys each get a line such as
    // "Subject=value of Subject".
    if (k != "RemoteHost" && k != "TimeOut") text += tw::Format("%s=value of %s\r\n", k, k);
  }
  return text;
}

void BM_ParsedFile30Keys(benchmark::State& state) {
  tw::test::TempDir dir;
  const std::string path = dir / "msg1.ini";
  tw::test::WriteFile(path, ControlFile());
  const auto keys = Keys();
  for (auto _ : state) {
    // A new object in each iteration makes the timing cover one load and 30 lookups.
    tw::TProfileFile f;
    f.LoadFromFile(path);
    for (const auto& k : keys) {
      // Must match the section split in ControlFile, or the lookup would miss the key.
      const bool connection = k == "RemoteHost" || k == "TimeOut";
      benchmark::DoNotOptimize(f.ReadString(connection ? "Connection" : "Message", k, ""));
    }
  }
}
BENCHMARK(BM_ParsedFile30Keys);

void BM_SingleKeyReads30Keys(benchmark::State& state) {
  tw::test::TempDir dir;
  const std::string path = dir / "msg1.ini";
  tw::test::WriteFile(path, ControlFile());
  const auto keys = Keys();
  for (auto _ : state) {
    for (const auto& k : keys) benchmark::DoNotOptimize(tw::ReadProfileString(path, "Message", k, ""));
  }
}
BENCHMARK(BM_SingleKeyReads30Keys);

void BM_WriteFailures(benchmark::State& state) {
  tw::test::TempDir dir;
  const std::string path = dir / "msg1.ini";
  tw::test::WriteFile(path, ControlFile());
  // Rises with each iteration, so no write repeats the value before it; the file starts without a
  // Failures key.
  int n = 0;
  for (auto _ : state) tw::WriteIniValue(path, "Connection", "Failures", std::to_string(++n));
}
BENCHMARK(BM_WriteFailures);

void BM_ScanFullTable(benchmark::State& state) {
  tw::test::TempDir dir;
  // Names run from msg0.ini to msgf9.ini, 250 files for a table of 200 slots, written before
  // timing starts.
  for (int i = 0; i < 250; ++i) tw::test::WriteFile(dir / tw::Format("msg%x.ini", i), ControlFile());
  tw::MaxMsgRetries = 5;
  for (auto _ : state) {
    // A fresh table per iteration, so that each scan starts with no entries from the previous one.
    tw::TQManager q;
    q.Directory = dir.Path();
    q.Scan();
  }
}
BENCHMARK(BM_ScanFullTable);

}  // namespace

BENCHMARK_MAIN();
