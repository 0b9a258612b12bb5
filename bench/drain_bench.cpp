// Draining a queue of 1000 small messages into postfix's smtp-sink on
// loopback: the delivery service with 16 workers, against Debian's
// nullmailer-send (one connection at a time) with the same messages to the
// same sink, in the same run.
//
// Each figure is the time from the first dispatch to the last delivery. For
// the service, its queue table gets a clock that has always moved on past
// the 15-second settle time, so the figure is the drain once entries are
// ready; nullmailer has no settle time. Counters: msgs_per_s, and for the
// service peak_rss_mib, the process's peak resident memory during the drain.
//
// bench/smtp_peers.sh unpacks smtp-sink on first use; bench/nullmailer_peer.sh
// installs nullmailer (both need root or sudo). The nullmailer run needs root:
// it points /etc/nullmailer/remotes at the sink and puts the file back after.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Dates.h"
#include "base/StringUtils.h"
#include "delivery/QueueTable.h"
#include "delivery/Settings.h"
#include "delivery/DeliveryService.h"
#include "delivery/SendWorker.h"
#include "mailer/Mailer.h"
#include "platform/ServiceManager.h"
#include "PostfixPeers.h"
#include "support/OtherUser.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 1000;
constexpr const char* kNullmailerQueue = "/var/spool/nullmailer/queue";
constexpr const char* kRemotes = "/etc/nullmailer/remotes";

tw::bench::Postfix g_postfix;

using tw::bench::WaitExit;

// Entries of a folder whose names end in suffix ("" for all files).
int CountFiles(const std::string& folder, const std::string& suffix) {
  DIR* d = opendir(folder.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
  }
  closedir(d);
  return n;
}

const std::vector<std::string>& BodyLines() {
  static const std::vector<std::string> lines(14, std::string(70, 'x'));  // about 1 KB
  return lines;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Peak resident memory since the last reset, in MiB.
void ResetPeakMemory() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}
double PeakMemoryMiB() {
  std::istringstream in(ReadAll("/proc/self/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

void BM_TarnwickDrain(benchmark::State& state) {
  for (auto _ : state) {
    tw::test::TempDir dir;
    std::string queue = dir / "queue";
    mkdir(queue.c_str(), 0755);
    mkdir((queue + "/Failed").c_str(), 0755);
    std::ofstream(dir / "registry.reg")
        << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\r\n"
        << "\"QuePath\"=\"" << queue << "\"\r\n\"Threads\"=dword:00000010\r\n\"MaxMsgRetries\"=dword:00000005\r\n";
    setenv("TARNWICK_REGISTRY", (dir / "registry.reg").c_str(), 1);
    setenv("TARNWICK_EVENTLOG", (dir / "events.log").c_str(), 1);
    for (int i = 0; i < kMessages; ++i) {
      tw::TCustomMailer m;
      m.UseQueue = true;
      m.QueueDir = queue;
      m.RemoteHost = "127.0.0.1:" + std::to_string(g_postfix.Port());
      m.TimeOut = 30;
      m.FromAddress = "sender@example.test";
      m.ToAddresses.Add("sink@example.test", "Sink");
      m.Subject = "Drain " + std::to_string(i);
      for (const auto& l : BodyLines()) m.BodyText.Add(l);
      if (!m.SaveToQueue()) {
        state.SkipWithError(("queueing failed: " + m.LastResponse).c_str());
        return;
      }
      // The service reads a pair with its producer's rights.
      tw::test::GiveToProducer(m.SavedQueueFile());
      tw::test::GiveToProducer(tw::ChangeFileExt(m.SavedQueueFile(), "tmp"));
    }

    ResetPeakMemory();
    tw::TRecordingManager manager;
    auto svc = std::make_unique<tw::TSpoolrunService>("Tarnwick", "Tarnwick");
    svc->SetManager(manager);
    std::atomic<int64_t> ticks{0};
    const std::time_t base = std::time(nullptr);
    // Every reading is 15 seconds after the one before: an entry is always
    // settled by the next advance.
    svc->OnTableCreated = [&](tw::TQManager& t) {
      t.Clock = [&ticks, base] { return tw::LocalTime(base + 15 * ticks.fetch_add(1)); };
    };
    svc->Resume();
    while (tw::RunningWorkers.load() == 0 && !svc->Finished()) usleep(100);
    auto first = Clock::now();
    auto limit = first + std::chrono::seconds(120);
    while (CountFiles(queue, ".ini") > 0 && Clock::now() < limit) poll(nullptr, 0, 5);
    auto last = Clock::now();
    double peak = PeakMemoryMiB();
    svc->Stop();
    svc->WaitFor(10000);
    svc.reset();

    int delivered = 0;
    std::istringstream log(ReadAll(queue + "/spoolrun.log"));
    for (std::string line; std::getline(log, line);) delivered += line.find("  Success: (") != std::string::npos;
    if (delivered != kMessages) {
      state.SkipWithError(("delivered " + std::to_string(delivered) + " of " + std::to_string(kMessages)).c_str());
      return;
    }
    double seconds = std::chrono::duration<double>(last - first).count();
    state.SetIterationTime(seconds);
    state.counters["msgs_per_s"] = kMessages / seconds;
    state.counters["peak_rss_mib"] = peak;
  }
  unsetenv("TARNWICK_REGISTRY");
  unsetenv("TARNWICK_EVENTLOG");
}

// Queues one message with nullmailer's sendmail.
bool NullmailerQueue(int i) {
  std::string text = "From: <sender@example.test>\r\nTo: Sink <sink@example.test>\r\nSubject: Drain " +
                     std::to_string(i) + "\r\nMime-Version: 1.0\r\nContent-Type: text/plain; charset=\"us-ascii\"\r\n\r\n";
  for (const auto& l : BodyLines()) text += l + "\r\n";
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  pid_t pid = g_postfix.Spawn({"/usr/sbin/sendmail", "-f", "sender@example.test", "sink@example.test"}, -1, p[0]);
  close(p[0]);
  bool wrote = write(p[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(p[1]);
  return WaitExit(pid) == 0 && wrote;
}

// nullmailer-send as the mail user, as the package runs it.
pid_t StartNullmailerSend() {
  passwd* pw = getpwnam("mail");
  if (!pw) throw std::runtime_error("no mail user");
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(127);
    execl("/usr/sbin/nullmailer-send", "nullmailer-send", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

void BM_NullmailerDrain(benchmark::State& state) {
  if (access("/usr/sbin/nullmailer-send", X_OK) != 0) {
    state.SkipWithError("nullmailer is not installed (bench/nullmailer_peer.sh installs it)");
    return;
  }
  if (geteuid() != 0) {
    state.SkipWithError("the nullmailer run needs root");
    return;
  }
  if (CountFiles(kNullmailerQueue, "") != 0) {
    state.SkipWithError("nullmailer's queue is not empty; not touching it");
    return;
  }
  const std::string saved = ReadAll(kRemotes);
  std::ofstream(kRemotes) << "127.0.0.1 smtp --port=" << g_postfix.Port() << "\n";
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i) {
      if (!NullmailerQueue(i)) {
        state.SkipWithError("nullmailer's sendmail failed");
        break;
      }
    }
    if (state.error_occurred()) break;
    auto first = Clock::now();
    pid_t pid = StartNullmailerSend();
    auto limit = first + std::chrono::seconds(300);
    while (CountFiles(kNullmailerQueue, "") > 0 && Clock::now() < limit) poll(nullptr, 0, 5);
    auto last = Clock::now();
    kill(pid, SIGTERM);
    WaitExit(pid);
    int left = CountFiles(kNullmailerQueue, "");
    int failed = CountFiles("/var/spool/nullmailer/failed", "");
    if (left != 0 || failed != 0) {
      state.SkipWithError(("nullmailer left " + std::to_string(left) + " queued, " + std::to_string(failed) +
                           " failed")
                              .c_str());
      break;
    }
    double seconds = std::chrono::duration<double>(last - first).count();
    state.SetIterationTime(seconds);
    state.counters["msgs_per_s"] = kMessages / seconds;
  }
  std::ofstream(kRemotes) << saved;
}

BENCHMARK(BM_TarnwickDrain)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NullmailerDrain)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tw::bench::RunWithSink(argc, argv, g_postfix, "drain_bench"); }
