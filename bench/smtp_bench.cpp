// Delivery speed of the SMTP client against postfix's smtp-source, both
// sending to the same smtp-sink on loopback, one session at a time and one
// message per connection: 200 small (1 KB) messages and 20 with 1 MB bodies.
// Each benchmark's time is per message.
//
// bench/smtp_peers.sh unpacks smtp-sink and smtp-source from the Debian
// package on first use. The sink and both clients run on one CPU (the last
// one this process may use, or TARNWICK_BENCH_CPU; -1 turns pinning off), as
// single-session loopback figures swing widely with CPU placement.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "PostfixPeers.h"
#include "message/Message.h"
#include "support/SmtpPeers.h"
#include "transport/SmtpClient.h"

namespace {

using Clock = std::chrono::steady_clock;

tw::bench::Postfix g_postfix;

using tw::bench::WaitExit;

// A plain text message whose body is about bodyBytes long.
std::unique_ptr<tw::TmsMessage> MakeMessage(size_t bodyBytes) {
  auto msg = std::make_unique<tw::TmsMessage>();
  msg->Sender().SetAddress("bench@example.test");
  msg->Recipients().Add("sink@example.test", "Sink");
  msg->SetSubject("benchmark");
  const std::string line(70, 'x');
  for (size_t n = 0; n < bodyBytes; n += line.size() + 2) msg->Body().Add(line);
  return msg;
}

void SendWithClient(benchmark::State& state, size_t bodyBytes) {
  auto msg = MakeMessage(bodyBytes);
  for (auto _ : state) {
    tw::TmsSMTP smtp;
    smtp.Server = "127.0.0.1:" + std::to_string(g_postfix.Port());
    smtp.SetTimeOut(30);
    smtp.MailMessage = msg.get();
    smtp.Send();
  }
  state.SetItemsProcessed(state.iterations());
}

// One run of smtp-source for all messages; the time recorded is per message.
void SendWithSmtpSource(benchmark::State& state, int messages, size_t length) {
  for (auto _ : state) {
    auto start = Clock::now();
    pid_t pid = g_postfix.Spawn({g_postfix.root + "/usr/sbin/smtp-source", "-s", "1", "-m", std::to_string(messages),
                                 "-l", std::to_string(length), "127.0.0.1:" + std::to_string(g_postfix.Port())});
    if (WaitExit(pid) != 0) {
      state.SkipWithError("smtp-source failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / messages);
  }
}

void BM_TmsSMTP_Small(benchmark::State& state) { SendWithClient(state, 1024); }
void BM_SmtpSource_Small(benchmark::State& state) { SendWithSmtpSource(state, 200, 1024); }
void BM_TmsSMTP_1MB(benchmark::State& state) { SendWithClient(state, 1 << 20); }
void BM_SmtpSource_1MB(benchmark::State& state) { SendWithSmtpSource(state, 20, 1 << 20); }

BENCHMARK(BM_TmsSMTP_Small)->Iterations(200)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmtpSource_Small)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TmsSMTP_1MB)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmtpSource_1MB)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return tw::bench::RunWithSink(argc, argv, g_postfix, "smtp_bench", tw::bench::PinToOneCpu);
}
