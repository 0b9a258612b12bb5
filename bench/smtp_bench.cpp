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

#include "message/msmsg.h"
#include "support/SmtpPeers.h"
#include "transport/mssmtp.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string g_root;  // unpacked postfix package
uint16_t g_port = 0;
pid_t g_sink = -1;

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) != 0) env.emplace_back(*e);
  env.push_back("LD_LIBRARY_PATH=" + g_root + "/usr/lib/postfix");
  return env;
}

// Starts a program with its output going to `out` (a pipe end) or /dev/null.
pid_t Spawn(std::vector<std::string> args, int out = -1) {
  std::vector<std::string> env = Environment();
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out >= 0)
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string PreparePeers() {
  int p[2];
  if (pipe(p) != 0) throw std::runtime_error("pipe");
  pid_t pid = Spawn({"/bin/bash", std::string(TARNWICK_SOURCE_DIR) + "/bench/smtp_peers.sh"}, p[1]);
  close(p[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  if (WaitExit(pid) != 0) throw std::runtime_error("bench/smtp_peers.sh failed");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool Accepting(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

void StartSink() {
  g_port = tw::test::UnusedLoopbackPort();
  std::vector<std::string> args = {g_root + "/usr/sbin/smtp-sink"};
  if (geteuid() == 0) args.insert(args.end(), {"-u", "nobody"});
  args.push_back("127.0.0.1:" + std::to_string(g_port));
  args.push_back("1000");
  g_sink = Spawn(args);
  for (int i = 0; i < 500 && !Accepting(g_port); ++i) poll(nullptr, 0, 10);
  if (!Accepting(g_port)) throw std::runtime_error("smtp-sink does not accept connections");
}

void StopSink() {
  if (g_sink <= 0) return;
  kill(g_sink, SIGTERM);
  WaitExit(g_sink);
  g_sink = -1;
}

void PinToOneCpu() {
  const char* want = std::getenv("TARNWICK_BENCH_CPU");
  int cpu = want ? std::atoi(want) : -2;
  if (cpu == -1) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  if (cpu < 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpu = c;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);  // the sink and smtp-source inherit it
}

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
    smtp.Server = "127.0.0.1:" + std::to_string(g_port);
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
    pid_t pid = Spawn({g_root + "/usr/sbin/smtp-source", "-s", "1", "-m", std::to_string(messages), "-l",
                       std::to_string(length), "127.0.0.1:" + std::to_string(g_port)});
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
BENCHMARK(BM_SmtpSource_Small)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TmsSMTP_1MB)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmtpSource_1MB)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  try {
    g_root = PreparePeers();
    PinToOneCpu();
    StartSink();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "smtp_bench: %s\n", e.what());
    StopSink();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopSink();
  return 0;
}
