// Delivery with STARTTLS: 200 messages of 1 KB to a private Postfix smtpd on
// loopback that offers STARTTLS (a test certificate made with openssl req),
// sent by the delivery service with 16 workers and, to the same server, by
// msmtp run once per message (--tls=on --tls-starttls=on), each checking the
// certificate against the same CA file. And tarnwick-queue --send without
// TLS into postfix's smtp-sink, against the same command built from the
// sources before TLS came in (TARNWICK_BENCH_BASELINE_QUEUE names it), the
// two runs alternating message by message.
//
// The same 200 messages also go by the service in the clear to the same
// Postfix (BM_ServiceDrain/0 against /1, STARTTLS), and to aiosmtpd in the
// clear against aiosmtpd with STARTTLS and AUTH PLAIN required
// (BM_ServiceAuthDrain/0 against /1): the cost of TLS and the login when
// connections are kept and TLS sessions resumed. main prints the medians of
// each pair, their ratio and the load average at the end; run the
// repetitions interleaved (--benchmark_enable_random_interleaving).
//
// Figures: the whole time for the 200 messages (the service from its start
// to the last pair gone, the queue written beforehand; msmtp from the first
// process started to the last one ended), and for --send the median
// milliseconds of one whole process for each build. Needs root (the private
// Postfix binds its port and drops to the mail user) and msmtp installed.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "PostfixPeers.h"
#include "base/Dates.h"
#include "base/StringUtils.h"
#include "delivery/DeliveryService.h"
#include "delivery/QueueTable.h"
#include "delivery/SendWorker.h"
#include "delivery/Settings.h"
#include "mailer/Mailer.h"
#include "platform/ServiceManager.h"
#include "support/OtherUser.h"
#include "support/PostfixSmtpd.h"
#include "support/RecordingManager.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 200;
constexpr int kSendRuns = 40;  // --send processes of each build per repetition

tw::bench::Postfix g_postfix;  // smtp-sink for the runs without TLS
tw::test::TempDir* g_dir = nullptr;
tw::test::TestCertificate g_cert;
std::unique_ptr<tw::test::PostfixSmtpd> g_smtpd;

const std::string kQueueCommand = std::string(TARNWICK_BINARY_DIR) + "/src/mailer/tarnwick-queue";

// About 1 KB of body text.
std::string Body() {
  std::string body;
  while (body.size() < 1024) body += std::string(70, 'x') + "\r\n";
  return body;
}

int CountIni(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    n += name.size() > 4 && name.compare(name.size() - 4, 4, ".ini") == 0;
  }
  closedir(d);
  return n;
}

// Medians of the service drains by name, for the summary.
std::map<std::string, std::vector<double>> g_drains;

// One drain of kMessages by the service to `server`, with `relayLines`
// (registry lines of the relay settings) in its settings file; the seconds
// from its start to the last pair gone, or a negative value after
// SkipWithError.
double ServiceDrain(benchmark::State& state, const std::string& server, const std::string& relayLines) {
  const std::string body = Body();
  tw::test::TempDir dir;
  const std::string queue = dir / "queue";
  mkdir(queue.c_str(), 0755);
  mkdir((queue + "/Failed").c_str(), 0755);
  std::ofstream(dir / "registry.reg")
      << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\r\n"
      << "\"QuePath\"=\"" << queue << "\"\r\n\"Threads\"=dword:00000010\r\n\"MaxMsgRetries\"=dword:00000005\r\n"
      << relayLines;
  setenv("TARNWICK_REGISTRY", (dir / "registry.reg").c_str(), 1);
  setenv("TARNWICK_EVENTLOG", (dir / "events.log").c_str(), 1);
  struct Unset {
    ~Unset() {
      unsetenv("TARNWICK_REGISTRY");
      unsetenv("TARNWICK_EVENTLOG");
    }
  } unset;
  for (int i = 0; i < kMessages; ++i) {
    tw::TCustomMailer m;
    m.UseQueue = true;
    m.QueueDir = queue;
    m.RemoteHost = server;
    m.TimeOut = 30;
    m.FromAddress = "sender@example.test";
    m.ToAddresses.Add("sink@example.test", "Sink");
    m.Subject = "TLS " + std::to_string(i);
    m.BodyText.SetText(body);
    if (!m.SaveToQueue()) {
      state.SkipWithError(("queueing failed: " + m.LastResponse).c_str());
      return -1;
    }
    tw::test::GiveToProducer(m.SavedQueueFile());
    tw::test::GiveToProducer(tw::ChangeFileExt(m.SavedQueueFile(), "tmp"));
  }

  tw::test::TRecordingManager manager;
  auto svc = std::make_unique<tw::TSpoolrunService>("Tarnwick", "Tarnwick");
  svc->SetManager(manager);
  std::atomic<int64_t> ticks{0};
  const std::time_t base = std::time(nullptr);
  // Every reading is 15 seconds after the one before: an entry is always
  // settled by the next advance.
  svc->OnTableCreated = [&](tw::TQManager& t) {
    t.Clock = [&ticks, base] { return tw::LocalTime(base + 15 * ticks.fetch_add(1)); };
  };
  const auto first = Clock::now();
  svc->Resume();
  const auto limit = first + std::chrono::seconds(300);
  while (CountIni(queue) > 0 && Clock::now() < limit) poll(nullptr, 0, 5);
  const auto last = Clock::now();
  svc->Stop();
  svc->WaitFor(10000);
  svc.reset();

  std::ifstream log(queue + "/spoolrun.log");
  int delivered = 0;
  std::string firstFailure;
  for (std::string line; std::getline(log, line);) {
    delivered += line.find("  Success: (") != std::string::npos;
    if (firstFailure.empty() && line.find("Failure") != std::string::npos) firstFailure = line;
  }
  if (delivered != kMessages) {
    state.SkipWithError(("delivered " + std::to_string(delivered) + ": " + firstFailure).c_str());
    return -1;
  }
  return std::chrono::duration<double>(last - first).count();
}

void NoteDrain(benchmark::State& state, const std::string& name, double seconds) {
  state.SetIterationTime(seconds);
  state.counters["msgs_per_s"] = kMessages / seconds;
  g_drains[name].push_back(seconds);
}

// To the private Postfix: /0 in the clear, /1 with STARTTLS and the
// certificate checked.
void BM_ServiceDrain(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  const std::string relay =
      tls ? "\"TLS\"=\"Required\"\r\n\"CAFile\"=\"" + g_cert.certFile + "\"\r\n" : std::string("\"TLS\"=\"Off\"\r\n");
  for (auto _ : state) {
    const double seconds = ServiceDrain(state, g_smtpd->Address(), relay);
    if (seconds < 0) return;
    NoteDrain(state, tls ? "postfix starttls" : "postfix clear", seconds);
  }
}

// To aiosmtpd: /0 in the clear, /1 with STARTTLS required, the certificate
// checked and AUTH PLAIN or LOGIN required for MAIL.
void BM_ServiceAuthDrain(benchmark::State& state) {
  const bool secure = state.range(0) != 0;
  constexpr const char* kUser = "drain";
  constexpr const char* kPassword = "drain-pw-4411";
  tw::test::AiosmtpdOptions options;
  std::string relay = "\"TLS\"=\"Off\"\r\n";
  if (secure) {
    options = tw::test::TlsServerOptions("starttls", g_cert);
    options.requireStartTls = true;
    options.auth = std::string(kUser) + ":" + kPassword;
    const std::string passwordFile = g_dir->Path() + "/drain-password";
    tw::test::WriteFile(passwordFile, kPassword);
    chmod(passwordFile.c_str(), 0600);
    relay = "\"TLS\"=\"Required\"\r\n\"CAFile\"=\"" + g_cert.certFile + "\"\r\n\"User\"=\"" + kUser +
            "\"\r\n\"PasswordFile\"=\"" + passwordFile + "\"\r\n";
  }
  for (auto _ : state) {
    std::unique_ptr<tw::test::AiosmtpdServer> server;
    try {
      server = std::make_unique<tw::test::AiosmtpdServer>(options);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    const double seconds = ServiceDrain(state, "127.0.0.1:" + std::to_string(server->Port()), relay);
    if (seconds < 0) return;
    NoteDrain(state, secure ? "aiosmtpd starttls+auth" : "aiosmtpd clear", seconds);
  }
}

// Runs a program to its end with the file `input` as standard input and
// standard output and error to /dev/null; its exit status.
int RunWithInput(std::vector<std::string> args, const std::string& input) {
  const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  const pid_t pid = g_postfix.Spawn(std::move(args), -1, in);
  close(in);
  return tw::bench::WaitExit(pid);
}

void BM_MsmtpStartTls(benchmark::State& state) {
  tw::test::TempDir dir;
  tw::test::WriteFile(dir / "message",
                      "From: <sender@example.test>\r\nTo: Sink <sink@example.test>\r\nSubject: TLS\r\n\r\n" + Body());
  for (auto _ : state) {
    const auto first = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
      if (RunWithInput({"/usr/bin/msmtp", "--host=127.0.0.1", "--port=" + std::to_string(g_smtpd->Port()), "--tls=on",
                        "--tls-starttls=on", "--tls-trust-file=" + g_cert.certFile, "--from=sender@example.test", "--",
                        "sink@example.test"},
                       dir / "message") != 0) {
        state.SkipWithError("msmtp failed");
        return;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
    state.SetIterationTime(seconds);
    state.counters["msgs_per_s"] = kMessages / seconds;
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One whole tarnwick-queue --send process (the settings file named by
// TARNWICK_REGISTRY); milliseconds, or -1 on failure.
double SendOnce(const std::string& program, const std::string& body, std::string& error) {
  const auto start = Clock::now();
  const int status = RunWithInput({program, "--send", "--host", "127.0.0.1:" + std::to_string(g_postfix.Port()),
                                   "--from", "sender@example.test", "--to", "sink@example.test", "--subject", "Plain"},
                                  body);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (status != 0) error = program + " failed";
  return status == 0 ? ms : -1;
}

void BM_SendPlainNowAndBefore(benchmark::State& state) {
  const char* before = std::getenv("TARNWICK_BENCH_BASELINE_QUEUE");
  if (!before || access(before, X_OK) != 0) {
    state.SkipWithError("TARNWICK_BENCH_BASELINE_QUEUE does not name the earlier tarnwick-queue");
    return;
  }
  tw::test::TempDir dir;
  // The settings file the new build reads; the default (Opportunistic) TLS
  // finds no STARTTLS at the sink and goes on in the clear.
  std::ofstream(dir / "registry.reg") << "Windows Registry Editor Version 5.00\r\n";
  tw::test::WriteFile(dir / "body", Body());
  setenv("TARNWICK_REGISTRY", (dir / "registry.reg").c_str(), 1);
  for (auto _ : state) {
    std::vector<double> now, then;
    std::string error;
    for (int i = 0; i < kSendRuns && error.empty(); ++i) {
      now.push_back(SendOnce(kQueueCommand, dir / "body", error));
      then.push_back(SendOnce(before, dir / "body", error));
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    const double n = Median(now), b = Median(then);
    state.SetIterationTime(n / 1000);
    state.counters["now_ms"] = n;
    state.counters["before_ms"] = b;
    state.counters["ratio"] = n / b;
  }
  unsetenv("TARNWICK_REGISTRY");
}

BENCHMARK(BM_ServiceDrain)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceAuthDrain)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MsmtpStartTls)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendPlainNowAndBefore)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The secure drain's median against the clear one's, per server.
void PrintSummary() {
  auto median = [](const std::string& name) { return g_drains.count(name) ? Median(g_drains[name]) : 0.0; };
  for (const auto& [secure, clear] : {std::pair<std::string, std::string>{"postfix starttls", "postfix clear"},
                                      {"aiosmtpd starttls+auth", "aiosmtpd clear"}}) {
    const double s = median(secure), c = median(clear);
    if (s <= 0 || c <= 0) continue;
    std::printf("%d messages: %s %.3f s, %s %.3f s (medians): %.2fx the clear drain\n", kMessages, secure.c_str(), s,
                clear.c_str(), c, s / c);
  }
  std::ifstream load("/proc/loadavg");
  std::string line;
  std::getline(load, line);
  std::printf("load average: %s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string why = tw::test::PostfixSmtpd::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "tls_bench: %s\n", why.c_str());
    return 1;
  }
  tw::test::TempDir dir;
  g_dir = &dir;
  g_cert = tw::test::MakeTestCertificate(dir.Path(), "localhost", "DNS:localhost,IP:127.0.0.1");
  g_smtpd =
      std::make_unique<tw::test::PostfixSmtpd>(tw::test::PostfixSettings{{{"default_process_limit", "100"}},
                                                                         {{"smtpd_tls_security_level", "may"},
                                                                          {"smtpd_tls_cert_file", g_cert.certFile},
                                                                          {"smtpd_tls_key_file", g_cert.keyFile}}});
  const int rc = tw::bench::RunWithSink(argc, argv, g_postfix, "tls_bench");
  PrintSummary();
  g_smtpd.reset();
  return rc;
}
