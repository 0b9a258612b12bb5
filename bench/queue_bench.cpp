// How fast the service takes what producers leave in its queue folder, with
// the real clock and whole processes, into postfix's smtp-sink on loopback.
//
//   BM_SendmailToRelay   one message through tarnwick-sendmail with the
//                        service running and no flush, until the sink has
//                        counted it; side by side with nullmailer's
//                        sendmail with nullmailer-send running, the two
//                        alternating message by message. Counters: the
//                        medians of each (tarnwick_ms, nullmailer_ms), their
//                        ratio, the load average.
//   BM_JunkFolder/M      20 messages queued by a producer (this process,
//                        through the mailer) while the service runs, until
//                        the sink has all 20: on an empty folder and on one
//                        with 40,000 junk files and 10,000 control files
//                        without a body, alternating; M 0: the junk lies
//                        there before the service starts; M 1: a thread
//                        writes it while the 20 are queued; M 2: as 0, but
//                        laid 16 s before the start, so that the control
//                        files without a body are past their settle time
//                        and are each tried (and fail) meanwhile. Counters: the
//                        medians (empty_s, junk_s), the aim (3 x empty + 2 s)
//                        and whether junk_s met it, the load average.
//
// bench/smtp_peers.sh unpacks smtp-sink on first use; bench/nullmailer_peer.sh
// installs nullmailer. The nullmailer side needs root: it points
// /etc/nullmailer/remotes at the sink and puts the file back after.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildRuns.h"
#include "ServiceRuns.h"
#include "base/Format.h"
#include "mailer/Mailer.h"
#include "support/TempDir.h"

namespace {

using tw::bench::Clock;
using tw::bench::WaitExit;

constexpr const char* kNullmailerQueue = "/var/spool/nullmailer/queue";
constexpr const char* kRemotes = "/etc/nullmailer/remotes";
constexpr int kRounds = 30;
constexpr int kRealMessages = 20;
constexpr int kJunkFiles = 40000;
constexpr int kBodilessControls = 10000;
constexpr std::chrono::seconds kLimit{120};

tw::bench::Postfix g_postfix;
tw::bench::CountingSink g_sink(g_postfix);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int CountEntries(const std::string& folder) {
  int n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// A queue folder with its Failed folder and a settings file that sends
// everything to the sink.
struct QueueSetup {
  tw::test::TempDir dir;
  std::string queue = dir / "queue";
  std::string registry = dir / "registry.reg";

  QueueSetup() {
    chmod(dir.Path().c_str(), 0755);
    mkdir(queue.c_str(), 0755);
    mkdir((queue + "/Failed").c_str(), 0755);
    std::ofstream(registry) << "Windows Registry Editor Version 5.00\r\n\r\n"
                            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\r\n"
                            << "\"QuePath\"=\"" << queue << "\"\r\n\"Threads\"=dword:00000010\r\n"
                            << "\"MaxMsgRetries\"=dword:00000005\r\n"
                            << "\"RelayHost\"=\"127.0.0.1:" << g_sink.Port() << "\"\r\n";
  }
};

const char kMessage[] =
    "From: <sender@example.test>\r\nTo: Sink <sink@example.test>\r\nSubject: One\r\n\r\n"
    "One message of a few lines.\r\nAnother line.\r\n";

// Runs a sendmail program with the message on its input and the
// environment `env`; true when it exited with 0.
bool RunSendmail(const std::string& program, const std::vector<std::string>& env) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  pid_t pid = tw::bench::SpawnWith({program, "-f", "sender@example.test", "sink@example.test"}, env, -1, p[0]);
  close(p[0]);
  const bool wrote = write(p[1], kMessage, sizeof kMessage - 1) == static_cast<ssize_t>(sizeof kMessage - 1);
  close(p[1]);
  return WaitExit(pid) == 0 && wrote;
}

// From starting the sendmail program to the sink's count of one more
// message; negative on failure.
double OneMessage(const std::string& program, const std::vector<std::string>& env) {
  const int target = g_sink.Count() + 1;
  const auto start = Clock::now();
  if (!RunSendmail(program, env)) return -1;
  Clock::time_point at;
  if (!g_sink.WaitFor(target, start + std::chrono::seconds(30), at, {})) return -1;
  return Seconds(at - start);
}

void BM_SendmailToRelay(benchmark::State& state) {
  const bool nullmailer = access("/usr/sbin/nullmailer-send", X_OK) == 0 && geteuid() == 0 &&
                          CountEntries(kNullmailerQueue) == 0;
  for (auto _ : state) {
    QueueSetup setup;
    std::vector<std::string> env = tw::bench::EnvironmentWithout("TARNWICK_");
    env.push_back("TARNWICK_REGISTRY=" + setup.registry);
    tw::bench::TarnwickProcess tarnwick(setup.registry);
    if (!tarnwick.WaitForText("Tarnwick Service Started")) {
      state.SkipWithError("the service did not start");
      return;
    }
    std::string saved;
    pid_t daemon = -1;
    if (nullmailer) {
      saved = ReadAll(kRemotes);
      std::ofstream(kRemotes) << "127.0.0.1 smtp --port=" << g_sink.Port() << "\n";
      daemon = tw::bench::StartNullmailerSend();
      poll(nullptr, 0, 200);  // its first look at the queue is over
    }
    std::vector<double> ours, theirs;
    for (int i = 0; i < kRounds && !state.error_occurred(); ++i) {
      const double t = OneMessage(TARNWICK_SENDMAIL_PROGRAM, env);
      if (t < 0) state.SkipWithError("tarnwick-sendmail's message did not reach the sink");
      ours.push_back(t);
      if (!nullmailer) continue;
      const double n = OneMessage("/usr/sbin/sendmail", tw::bench::EnvironmentWithout("TARNWICK_"));
      if (n < 0) state.SkipWithError("nullmailer's message did not reach the sink");
      theirs.push_back(n);
    }
    if (daemon > 0) {
      // Its last message leaves the queue a moment after the sink counted
      // it; a message left there would go to whatever relay comes next.
      const auto limit = Clock::now() + std::chrono::seconds(10);
      while (CountEntries(kNullmailerQueue) != 0 && Clock::now() < limit) poll(nullptr, 0, 5);
      kill(daemon, SIGTERM);
      WaitExit(daemon);
      std::ofstream(kRemotes) << saved;
    }
    if (state.error_occurred()) return;
    const double median = tw::bench::Median(ours);
    state.SetIterationTime(median);
    state.counters["tarnwick_ms"] = median * 1000;
    if (nullmailer) {
      const double peer = tw::bench::Median(theirs);
      state.counters["nullmailer_ms"] = peer * 1000;
      state.counters["ratio_to_nullmailer"] = median / peer;
    }
    state.counters["load"] = tw::bench::LoadAverage();
  }
  if (!nullmailer) state.SetLabel("nullmailer not run (not installed, not root, or its queue not empty)");
}

// Junk of the kinds a shared folder collects (names of no pair, leftovers
// of editors and tools) and control files whose body never comes.
void WriteJunk(const std::string& queue) {
  static const char* const kinds[] = {"junk%d.dat", "msg%X.ini.bak", ".msg%X.ini.swp", "note%d.txt", "msg%X.tmp~"};
  for (int i = 0; i < kJunkFiles; ++i) {
    const std::string path = queue + "/" + tw::Format(kinds[i % 5], i);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  for (int i = 0; i < kBodilessControls; ++i)
    std::ofstream(queue + "/" + tw::Format("nobody%X.ini", i))
        << "[Connection]\r\nRemoteHost=127.0.0.1:" << g_sink.Port() << "\r\n\r\n[Message]\r\nFromAddr=a@example.test\r\n";
}

// One run: the service on a folder (with junk or without), the 20 queued,
// the time until the sink has them all; negative on failure.
double RealAmongJunk(bool junk, bool whileRunning, bool aged) {
  QueueSetup setup;
  if (junk && !whileRunning) WriteJunk(setup.queue);
  // Both sides wait alike, so the empty folder's service starts as late.
  if (aged) std::this_thread::sleep_for(std::chrono::seconds(16));
  tw::bench::TarnwickProcess tarnwick(setup.registry);
  if (!tarnwick.WaitForText("Tarnwick Service Started")) {
    std::fprintf(stderr, "queue_bench: the service did not start\n");
    return -1;
  }
  std::thread writer;
  if (junk && whileRunning) writer = std::thread([&] { WriteJunk(setup.queue); });
  const int target = g_sink.Count() + kRealMessages;
  const auto start = Clock::now();
  for (int i = 0; i < kRealMessages; ++i) {
    tw::TCustomMailer m;
    m.UseQueue = true;
    m.QueueDir = setup.queue;
    m.FromAddress = "sender@example.test";
    m.ToAddresses.Add("sink@example.test", "Sink");
    m.Subject = "Real " + std::to_string(i);
    m.BodyText.Add("A real message among the junk.");
    if (!m.SaveToQueue()) {
      std::fprintf(stderr, "queue_bench: %s\n", m.LastResponse.c_str());
      if (writer.joinable()) writer.join();
      return -1;
    }
  }
  Clock::time_point last;
  const bool all = g_sink.WaitFor(target, start + kLimit, last, [&] { return tarnwick.Ended(); });
  if (writer.joinable()) writer.join();
  if (!all)
    std::fprintf(stderr, "queue_bench: the sink got %d of %d (%s)\n", g_sink.Count() - target + kRealMessages,
                 kRealMessages, junk ? "junk" : "empty");
  return all ? Seconds(last - start) : -1;
}

void BM_JunkFolder(benchmark::State& state) {
  const bool whileRunning = state.range(0) == 1;
  const bool aged = state.range(0) == 2;
  for (auto _ : state) {
    std::vector<double> empty, junk;
    for (int round = 0; round < 3; ++round) {
      const double e = RealAmongJunk(false, whileRunning, aged);
      const double j = RealAmongJunk(true, whileRunning, aged);
      if (e < 0 || j < 0) {
        state.SkipWithError("not every real message reached the sink");
        return;
      }
      empty.push_back(e);
      junk.push_back(j);
    }
    const double e = tw::bench::Median(empty), j = tw::bench::Median(junk);
    state.SetIterationTime(j);
    state.counters["empty_s"] = e;
    state.counters["junk_s"] = j;
    state.counters["aim_s"] = 3 * e + 2;
    state.counters["aim_met"] = j <= 3 * e + 2 ? 1 : 0;
    state.counters["load"] = tw::bench::LoadAverage();
  }
}

BENCHMARK(BM_SendmailToRelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JunkFolder)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return tw::bench::RunWithSink(argc, argv, g_postfix, "queue_bench", [] { g_sink.Start(); });
}
