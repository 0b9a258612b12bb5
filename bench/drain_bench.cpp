// Draining a backlog into postfix's smtp-sink on loopback, with the real
// clock: the tarnwick program (its debug run, 16 workers) against Postfix
// draining its own queue and Debian's nullmailer-send, with messages of the
// same size to the same sink, in the same run.
//
// Postfix is a private instance from the unpacked package
// (tests/support/PostfixSmtpd, root only) whose smtp client relays to the
// sink: the messages go in over its smtpd (smtp-source) while delivery is
// held (defer_transports), the hold is lifted with a reload, and its time
// runs from `postqueue -f` until the sink has them all. Its daemons are up
// before the clock starts; tarnwick's start-up is inside its time.
//
// Run the repetitions interleaved (--benchmark_enable_random_interleaving):
// main prints each size's medians side by side, the ratio, the sessions the
// sink counted and the load average at the end.
//
// The backlog is a queue folder of pairs whose files were last written 20
// seconds ago, as pairs left from before a restart would be. Each figure is
// the time from starting the program (tarnwick or nullmailer-send) to the
// moment the sink has counted the last message, read from smtp-sink's
// running counters. Both are whole processes.
//
//   BM_TarnwickDrain/N, BM_PostfixDrain/N,
//   BM_NullmailerDrain/N                       N messages of about 1 KB
//   BM_BaselineDrain/N                         the same by the tarnwick
//                                              program TW_BASELINE_TARNWICK
//                                              names (an earlier build)
//   BM_TarnwickBigDrain                        16 messages, each with one
//                                              100 MB attachment, 16 workers
//   BM_TarnwickLongBodies                      4 messages with bodies of
//                                              20 MB of "a\n", 16 workers
//   BM_TarnwickCompleteMessages                16 complete messages (as
//                                              tarnwick-sendmail queues them)
//                                              of 20 MB of base64 lines
//   BM_TarnwickFittedCompleteMessages          16 complete messages of 20 MB
//                                              of 8-bit text and 8-bit data,
//                                              to a second sink that offers
//                                              no 8BITMIME (smtp-sink -8), so
//                                              each is re-encoded
//
// Counters: msgs_per_s, sessions (connections the sink counted); for tarnwick peak_rss_mib (the process's peak
// resident memory over its whole run), and for the big drain idle_rss_mib
// (its peak once started on an empty folder, before the pairs are moved
// in), above_idle_mib and temp_disk_mib (the most temporary disk its files
// took at one moment; TW_BASELINE_TARNWICK runs an earlier build instead,
// for the same figures side by side).
//
// bench/smtp_peers.sh unpacks smtp-sink on first use; bench/nullmailer_peer.sh
// installs nullmailer (both need root or sudo). The nullmailer run needs root:
// it points /etc/nullmailer/remotes at the sink and puts the file back after.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ChildRuns.h"
#include "PostfixPeers.h"
#include "ServiceRuns.h"
#include "base/StringList.h"
#include "base/StringUtils.h"
#include "mailer/Mailer.h"
#include "support/OtherUser.h"
#include "support/PostfixSmtpd.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kNullmailerQueue = "/var/spool/nullmailer/queue";
constexpr const char* kRemotes = "/etc/nullmailer/remotes";
constexpr int kBacklogAgeSeconds = 20;  // file times of the queued pairs, before the run
constexpr int kBigMessages = 16;
constexpr int kLongBodies = 4;
constexpr size_t kBigAttachment = 100u << 20;
// Longest a drain may take before the run counts as failed.
constexpr std::chrono::seconds kDrainLimit{600};

tw::bench::Postfix g_postfix;

using tw::bench::StartNullmailerSend;
using tw::bench::TarnwickProcess;
using tw::bench::WaitExit;
using tw::bench::WaitExitWithin;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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

std::vector<std::string> FilesOf(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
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

// A value in KiB from /proc/<pid>/status ("VmHWM", "VmRSS"), in MiB.
double StatusMiB(pid_t pid, const std::string& key) {
  std::istringstream in(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  return 0;
}

// Each side's drain times and session counts by size, for the summary.
struct Figures {
  std::vector<double> seconds;
  std::vector<double> sessions;
};
std::map<std::pair<std::string, int>, Figures> g_figures;

void Note(benchmark::State& state, const std::string& side, int n, double seconds, int sessions) {
  state.SetIterationTime(seconds);
  state.counters["msgs_per_s"] = n / seconds;
  state.counters["sessions"] = sessions;
  Figures& f = g_figures[{side, n}];
  f.seconds.push_back(seconds);
  f.sessions.push_back(sessions);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

tw::bench::CountingSink g_sink(g_postfix);
// The same sink without 8BITMIME, for messages that must be re-encoded.
tw::bench::CountingSink g_sevenBitSink(g_postfix, {"-8"});

// Waits up to 10 s for done(): the end of the work after the sink's count
// (a pair deleted and logged, a queue file removed) comes a moment later.
bool Eventually(const std::function<bool()>& done) {
  const auto limit = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() >= limit) return false;
    poll(nullptr, 0, 5);
  }
  return true;
}

// Free inodes of the file system that holds `path`.
int64_t FreeInodes(const std::string& path) {
  struct statvfs fs {};
  return statvfs(path.c_str(), &fs) == 0 ? static_cast<int64_t>(fs.f_ffree) : -1;
}

// Milliseconds from `start` until the file system of `path` has its inodes
// back (within a few, for logs and daemons' files) after a drain: the
// time the last delivered file was really freed, not only unlinked; -1
// when that took more than 10 s.
double FreedMs(const std::string& path, int64_t before, Clock::time_point start) {
  constexpr int64_t kSlack = 32;
  if (!Eventually([&] { return FreeInodes(path) + kSlack >= before; })) return -1;
  return Seconds(Clock::now() - start) * 1e3;
}

// The sink's session count once it has not moved for half a second (the
// sender's connections end, and are counted, a moment after it stopped).
int SettledSessions() {
  int seen = g_sink.Sessions();
  const auto limit = Clock::now() + std::chrono::seconds(10);
  for (auto still = Clock::now(); Clock::now() < limit; poll(nullptr, 0, 50)) {
    const int now = g_sink.Sessions();
    if (now != seen) {
      seen = now;
      still = Clock::now();
    } else if (Clock::now() - still > std::chrono::milliseconds(500)) {
      break;
    }
  }
  return seen;
}

// Files in a folder and every folder below it.
int CountTree(const std::string& folder) {
  int n = 0;
  for (const auto& name : FilesOf(folder)) {
    struct stat st {};
    const std::string path = folder + "/" + name;
    if (lstat(path.c_str(), &st) != 0) continue;
    n += S_ISDIR(st.st_mode) ? CountTree(path) : 1;
  }
  return n;
}

// Sets both times of every file in the folder to `age` seconds ago.
void BackDate(const std::string& folder, int age) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age;
  times[1] = times[0];
  for (const auto& name : FilesOf(folder))
    if (utimensat(AT_FDCWD, (folder + "/" + name).c_str(), times, 0) != 0)
      throw std::runtime_error("cannot set the times of " + folder + "/" + name);
}

// Queues `count` pairs into folder with the mailer, for the sink.
// With bodyFile, each body is that file's lines.
void QueuePairs(const std::string& folder, int count, const std::string& attachment, const std::string& bodyFile = "") {
  std::vector<std::string> body;
  if (!bodyFile.empty()) body = tw::SplitByteLines(ReadAll(bodyFile));
  for (int i = 0; i < count; ++i) {
    tw::TCustomMailer m;
    m.UseQueue = true;
    m.QueueDir = folder;
    m.RemoteHost = "127.0.0.1:" + std::to_string(g_sink.Port());
    m.TimeOut = 60;
    m.FromAddress = "sender@example.test";
    m.ToAddresses.Add("sink@example.test", "Sink");
    m.Subject = "Drain " + std::to_string(i);
    if (bodyFile.empty())
      for (const auto& l : BodyLines()) m.BodyText.Add(l);
    else
      m.BodyText.Lines() = body;
    if (!attachment.empty()) m.Attachments.Add(attachment);
    if (!m.SaveToQueue()) throw std::runtime_error("queueing failed: " + m.LastResponse);
    // The service reads a pair with its producer's rights.
    tw::test::GiveToProducer(m.SavedQueueFile());
    tw::test::GiveToProducer(tw::ChangeFileExt(m.SavedQueueFile(), "tmp"));
  }
}

// Queues `count` complete-message pairs into folder, as tarnwick-sendmail
// writes them, each text the file's bytes under a header of its own.
void QueueCompletePairs(const std::string& folder, int count, const std::string& textFile, uint16_t port) {
  const std::string body = ReadAll(textFile);
  for (int i = 0; i < count; ++i) {
    tw::TCustomMailer m;
    m.QueueDir = folder;
    m.RemoteHost = "127.0.0.1:" + std::to_string(port);
    m.TimeOut = 60;
    m.CompleteMessage = true;
    // A text whose file starts with header fields (its MIME ones) keeps
    // them in the message's header block.
    const bool ownFields = body.rfind("MIME-Version:", 0) == 0;
    m.MessageText = "From: <sender@example.test>\r\nTo: <sink@example.test>\r\nSubject: Drain " + std::to_string(i) +
                    (ownFields ? "\r\n" : "\r\n\r\n") + body;
    m.FromAddress = "sender@example.test";
    m.ToAddresses.Add("sink@example.test", "");
    if (!m.SaveToQueue()) throw std::runtime_error("queueing failed: " + m.LastResponse);
    tw::test::GiveToProducer(m.SavedQueueFile());
    tw::test::GiveToProducer(tw::ChangeFileExt(m.SavedQueueFile(), "tmp"));
  }
}

// A queue folder with its Failed folder and a settings file for it.
struct QueueSetup {
  tw::test::TempDir dir;
  std::string queue = dir / "queue";
  std::string registry = dir / "registry.reg";
  int64_t inodesBefore = -1;  // free inodes before the backlog was queued

  explicit QueueSetup(int threads) {
    // Producers' attachments in it are read with their rights.
    chmod(dir.Path().c_str(), 0755);
    mkdir(queue.c_str(), 0755);
    mkdir((queue + "/Failed").c_str(), 0755);
    char dword[16];
    std::snprintf(dword, sizeof dword, "%08x", threads);
    std::ofstream(registry) << "Windows Registry Editor Version 5.00\r\n\r\n"
                            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\r\n"
                            << "\"QuePath\"=\"" << queue << "\"\r\n\"Threads\"=dword:" << dword
                            << "\r\n\"MaxMsgRetries\"=dword:00000005\r\n";
  }

  int Delivered() const {
    int n = 0;
    std::istringstream log(ReadAll(queue + "/spoolrun.log"));
    for (std::string line; std::getline(log, line);) n += line.find("  Success: (") != std::string::npos;
    return n;
  }
};

// Runs tarnwick on the backlog in setup.queue until the sink has n more
// messages; sets the counters. False (with the error set) on failure.
bool RunTarnwickDrain(benchmark::State& state, QueueSetup& setup, int n, const std::string& side = "tarnwick",
                      const std::string& program = TARNWICK_PROGRAM) {
  BackDate(setup.queue, kBacklogAgeSeconds);
  // The backlog's writes reach the disk before the clock starts, on both
  // sides, so neither drain shares the disk with the other's queueing.
  ::sync();
  const int target = g_sink.Count() + n;
  const int sessionsBefore = g_sink.Sessions();
  const auto start = Clock::now();
  TarnwickProcess tarnwick(setup.registry, program);
  Clock::time_point last;
  bool drained = g_sink.WaitFor(target, start + kDrainLimit, last, [&] { return tarnwick.Ended(); });
  if (drained) Eventually([&] { return setup.Delivered() == n; });
  const double freed = drained && setup.inodesBefore >= 0 ? FreedMs(setup.queue, setup.inodesBefore, start) : -1;
  double peak = tarnwick.Stop();
  if (!drained) {
    state.SkipWithError(
        ("the sink got " + std::to_string(g_sink.Count() - target + n) + " of " + std::to_string(n) + " messages")
            .c_str());
    return false;
  }
  if (setup.Delivered() != n) {
    state.SkipWithError(
        ("the activity log shows " + std::to_string(setup.Delivered()) + " of " + std::to_string(n) + " delivered")
            .c_str());
    return false;
  }
  Note(state, side, n, Seconds(last - start), SettledSessions() - sessionsBefore);
  state.counters["first_ms"] = Seconds(g_sink.ReachedAt(target - n + 1) - start) * 1e3;
  if (setup.inodesBefore >= 0) state.counters["freed_ms"] = freed;
  state.counters["peak_rss_mib"] = peak;
  state.counters["cpu_ms_per_1000"] = tarnwick.CpuSecondsUsed() * 1e6 / n;
  return true;
}

void DrainBacklog(benchmark::State& state, const std::string& side, const std::string& program) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    QueueSetup setup(16);
    setup.inodesBefore = FreeInodes(setup.queue);
    try {
      QueuePairs(setup.queue, n, "");
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    if (!RunTarnwickDrain(state, setup, n, side, program)) break;
  }
}

void BM_TarnwickDrain(benchmark::State& state) { DrainBacklog(state, "tarnwick", TARNWICK_PROGRAM); }

// The same drain by an earlier build (the tarnwick program that
// TW_BASELINE_TARNWICK names), for a change's figures side by side.
void BM_BaselineDrain(benchmark::State& state) {
  const char* baseline = std::getenv("TW_BASELINE_TARNWICK");
  if (!baseline || !*baseline) {
    state.SkipWithError("TW_BASELINE_TARNWICK names no earlier tarnwick program");
    return;
  }
  DrainBacklog(state, "baseline", baseline);
}

// A file of `size` random bytes, removed with the object.
struct RandomFile {
  std::string path;
  RandomFile(const std::string& p, size_t size) : path(p) {
    std::ofstream f(path, std::ios::binary);
    std::mt19937_64 gen(7);
    std::vector<uint64_t> block(8192);
    for (size_t done = 0; done < size; done += block.size() * 8) {
      for (auto& v : block) v = gen();
      f.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(size - done, block.size() * 8)));
    }
  }
  ~RandomFile() { unlink(path.c_str()); }
  void Share() const { chmod(path.c_str(), 0644); }
};

// The most temporary disk the service's files take while it runs: the
// blocks of the files in its TMPDIR and in the queue's Temp folder, looked at
// every 2 ms by a thread of its own.
class TempDiskWatch {
 public:
  explicit TempDiskWatch(std::vector<std::string> folders) : folders_(std::move(folders)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        long long bytes = 0;
        for (const auto& folder : folders_)
          for (const auto& name : FilesOf(folder)) {
            struct stat st {};
            if (lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
              bytes += static_cast<long long>(st.st_blocks) * 512;
          }
        if (bytes > most_) most_ = bytes;
        poll(nullptr, 0, 2);
      }
    });
  }
  ~TempDiskWatch() { Stop(); }
  double StopMiB() {
    Stop();
    return static_cast<double>(most_.load()) / (1 << 20);
  }

 private:
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> folders_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> most_{0};
  std::thread thread_;
};

// Messages all in flight at once in the service (16 workers): queued in a
// staging folder, moved into the queue once the service runs idle, drained
// into the sink. Counters: idle_rss_mib (its peak before the pairs come),
// peak_rss_mib, above_idle_mib, and temp_disk_mib (the most temporary disk
// its files took at one moment) with temp_disk_per_msg_mib. TW_BASELINE_TARNWICK
// names another tarnwick program (an earlier build) to run instead.
// With complete, the pairs are complete messages whose texts are bodyFile.
void RunInFlight(benchmark::State& state, int messages, const std::string& bodyFile, size_t attachmentSize,
                 bool complete = false, tw::bench::CountingSink& sink = g_sink) {
  const char* baseline = std::getenv("TW_BASELINE_TARNWICK");
  for (auto _ : state) {
    QueueSetup setup(16);
    std::optional<RandomFile> attachment;
    if (attachmentSize > 0) {
      attachment.emplace(setup.dir / "attachment.bin", attachmentSize);
      attachment->Share();
    }
    const std::string staging = setup.dir / "staging";
    mkdir(staging.c_str(), 0755);
    try {
      if (complete)
        QueueCompletePairs(staging, messages, bodyFile, sink.Port());
      else
        QueuePairs(staging, messages, attachment ? attachment->path : std::string(), bodyFile);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    BackDate(staging, kBacklogAgeSeconds);
    const std::string tmp = setup.dir / "tmp";
    mkdir(tmp.c_str(), 01777);
    chmod(tmp.c_str(), 01777);
    const int target = sink.Count() + messages;
    TarnwickProcess tarnwick(setup.registry, baseline ? baseline : TARNWICK_PROGRAM, tmp);
    if (!tarnwick.WaitForText("Tarnwick Service Started")) {
      state.SkipWithError("tarnwick did not start");
      break;
    }
    poll(nullptr, 0, 200);
    const double idle = StatusMiB(tarnwick.Pid(), "VmHWM");
    TempDiskWatch disk({tmp, setup.queue + "/Temp"});
    // Body files first, so that no control file is found without its body.
    const auto start = Clock::now();
    for (const char* ext : {".tmp", ".ini"})
      for (const auto& name : FilesOf(staging))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ext) == 0)
          rename((staging + "/" + name).c_str(), (setup.queue + "/" + name).c_str());
    Clock::time_point last;
    bool drained = sink.WaitFor(target, start + kDrainLimit, last, [&] { return tarnwick.Ended(); });
    if (drained) Eventually([&] { return setup.Delivered() == messages; });
    const double tempDisk = disk.StopMiB();
    // The kernel's high-water mark of the program's own memory: the child's
    // rusage would also count what this process held when it forked it.
    const double peak = StatusMiB(tarnwick.Pid(), "VmHWM");
    tarnwick.Stop();
    if (!drained || setup.Delivered() != messages) {
      state.SkipWithError(
          ("delivered " + std::to_string(setup.Delivered()) + " of " + std::to_string(messages)).c_str());
      break;
    }
    const double seconds = Seconds(last - start);
    state.SetIterationTime(seconds);
    state.counters["msgs_per_s"] = messages / seconds;
    state.counters["idle_rss_mib"] = idle;
    state.counters["peak_rss_mib"] = peak;
    state.counters["above_idle_mib"] = peak - idle;
    state.counters["temp_disk_mib"] = tempDisk;
    state.counters["temp_disk_per_msg_mib"] = tempDisk / messages;
    state.counters["load_avg"] = tw::bench::LoadAverage();
  }
}

// Runs one of the unpacked package's programs to its end; true on exit 0.
bool RunPostfixProgram(std::vector<std::string> args) {
  args[0] = g_postfix.root + "/usr/sbin/" + args[0];
  return WaitExit(g_postfix.Spawn(std::move(args))) == 0;
}

void BM_PostfixDrain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (const std::string why = tw::test::PostfixSmtpd::Unavailable(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    tw::test::PostfixSettings settings;
    settings.mainCf = {{"default_transport", "smtp"},
                       {"relay_transport", "smtp"},
                       {"relayhost", "[127.0.0.1]:" + std::to_string(g_sink.Port())},
                       {"defer_transports", "smtp relay"}};
    settings.services = {"smtp unix - - n - - smtp", "relay unix - - n - - smtp"};
    std::unique_ptr<tw::test::PostfixSmtpd> postfix;
    try {
      postfix = std::make_unique<tw::test::PostfixSmtpd>(settings);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    const std::string etc = postfix->Root() + "/etc";
    const std::string deferred = postfix->Root() + "/spool/deferred";
    // The backlog: n messages of 1 KB over 16 sessions, all held.
    if (!RunPostfixProgram({"smtp-source", "-s", "16", "-m", std::to_string(n), "-l", "1024", "-f",
                            "sender@example.test", "-t", "sink@example.test", postfix->Address()})) {
      state.SkipWithError("smtp-source could not queue the backlog");
      break;
    }
    const auto queued = Clock::now() + std::chrono::seconds(120);
    while (CountTree(deferred) < n && Clock::now() < queued) poll(nullptr, 0, 50);
    if (CountTree(deferred) != n) {
      state.SkipWithError(
          ("Postfix holds " + std::to_string(CountTree(deferred)) + " of " + std::to_string(n)).c_str());
      break;
    }
    // The hold lifted (a later line wins), the daemons told.
    std::ofstream(etc + "/main.cf", std::ios::app) << "defer_transports =\n";
    if (!RunPostfixProgram({"postfix", "-c", etc, "reload"})) {
      state.SkipWithError("postfix reload failed");
      break;
    }
    poll(nullptr, 0, 1000);
    ::sync();
    const int early = g_sink.Count();
    const int target = early + n;
    const int sessionsBefore = SettledSessions();
    const auto start = Clock::now();
    pid_t flush = g_postfix.Spawn({g_postfix.root + "/usr/sbin/postqueue", "-c", etc, "-f"});
    Clock::time_point last;
    // A Postfix whose flush stalls (no message for a minute) is given up,
    // and its flush request is not waited for without end.
    int seen = early;
    auto moved = start;
    const bool drained = g_sink.WaitFor(target, start + kDrainLimit, last, [&] {
      if (const int now = g_sink.Count(); now != seen) {
        seen = now;
        moved = Clock::now();
      }
      return Clock::now() - moved > std::chrono::seconds(60);
    });
    WaitExitWithin(flush, 10);
    // Postfix frees a queue file as it unlinks it, once the message is done
    // with: its files are freed when its queue holds none.
    const std::string spool = postfix->Root() + "/spool";
    const double freed = drained && Eventually([&] {
                           return CountTree(spool + "/active") + CountTree(deferred) + CountTree(spool + "/defer") == 0;
                         })
                             ? Seconds(Clock::now() - start) * 1e3
                             : -1;
    postfix.reset();  // stopped: its cached connections end
    if (!drained) {
      state.SkipWithError(
          ("the sink got " + std::to_string(g_sink.Count() - early) + " of " + std::to_string(n)).c_str());
      break;
    }
    Note(state, "postfix", n, Seconds(last - start), SettledSessions() - sessionsBefore);
    state.counters["first_ms"] = Seconds(g_sink.ReachedAt(target - n + 1) - start) * 1e3;
    state.counters["freed_ms"] = freed;
  }
}

// 16 messages, each with one 100 MB attachment.
void BM_TarnwickBigDrain(benchmark::State& state) { RunInFlight(state, kBigMessages, "", kBigAttachment); }

// 4 messages whose bodies are 20 MB of "a\n": ten million lines each.
void BM_TarnwickLongBodies(benchmark::State& state) {
  tw::test::TempDir dir;
  const std::string body = dir / "body.txt";
  {
    std::ofstream f(body, std::ios::binary);
    const std::string block(1 << 20, 'a');
    std::string lines;
    for (size_t i = 0; i < block.size(); i += 2) lines += "a\n";
    for (int i = 0; i < 20; ++i) f << lines;
  }
  RunInFlight(state, kLongBodies, body, 0);
}

// 16 complete messages of 20 MB each, as a sendmail client hands over mail
// with an attachment: base64 lines of 76 characters.
void BM_TarnwickCompleteMessages(benchmark::State& state) {
  tw::test::TempDir dir;
  const std::string text = dir / "text.txt";
  {
    std::ofstream f(text, std::ios::binary);
    std::string lines;
    const std::string line = "QUJDRGVmZ2hpamtsbW5vcHFyc3R1dnd4eXo0NTY3ODkrLz1BQkNERWZnaGlqa2xtbm9wcXJzdHV2\n";
    for (int i = 0; i < 20 * 1024 * 1024 / 77; ++i) lines += line;
    f << lines;
  }
  RunInFlight(state, kBigMessages, text, 0, true);
}

// 16 complete messages of 20 MB each for a relay without 8BITMIME: an
// 8-bit UTF-8 text part of 10 MB (it goes as quoted-printable) and 10 MB of
// 8-bit data in 100-byte lines (it goes as base64), both declared 8bit.
void BM_TarnwickFittedCompleteMessages(benchmark::State& state) {
  tw::test::TempDir dir;
  const std::string text = dir / "text.txt";
  {
    std::ofstream f(text, std::ios::binary);
    std::string block =
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"cut\"\r\n\r\n--cut\r\n"
        "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    const std::string line =
        "Gr\xc3\xbc\xc3\x9f"
        "e aus K\xc3\xb6ln, \xc3\xa4\xc3\xb6\xc3\xbc und noch etwas Text dazu\r\n";
    while (block.size() < size_t{10} * 1024 * 1024) block += line;
    f << block;
    block = "--cut\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    std::string data;
    for (int i = 0; i < 100; ++i) data += static_cast<char>(0x80 + i);
    data += "\r\n";
    while (block.size() < size_t{10} * 1024 * 1024) block += data;
    f << block << "--cut--\r\n";
  }
  RunInFlight(state, kBigMessages, text, 0, true, g_sevenBitSink);
}

// Queues one message with nullmailer's sendmail.
bool NullmailerQueue(int i) {
  std::string text = "From: <sender@example.test>\r\nTo: Sink <sink@example.test>\r\nSubject: Drain " +
                     std::to_string(i) +
                     "\r\nMime-Version: 1.0\r\nContent-Type: text/plain; charset=\"us-ascii\"\r\n\r\n";
  for (const auto& l : BodyLines()) text += l + "\r\n";
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  pid_t pid = g_postfix.Spawn({"/usr/sbin/sendmail", "-f", "sender@example.test", "sink@example.test"}, -1, p[0]);
  close(p[0]);
  bool wrote = write(p[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(p[1]);
  return WaitExit(pid) == 0 && wrote;
}

void BM_NullmailerDrain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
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
  std::ofstream(kRemotes) << "127.0.0.1 smtp --port=" << g_sink.Port() << "\n";
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      if (!NullmailerQueue(i)) {
        state.SkipWithError("nullmailer's sendmail failed");
        break;
      }
    }
    if (state.error_occurred()) break;
    const int target = g_sink.Count() + n;
    const int sessionsBefore = SettledSessions();
    const auto start = Clock::now();
    pid_t pid = StartNullmailerSend();
    Clock::time_point last;
    bool drained = g_sink.WaitFor(target, start + kDrainLimit, last, {});
    if (drained) Eventually([] { return CountFiles(kNullmailerQueue, "") == 0; });
    kill(pid, SIGTERM);
    WaitExit(pid);
    int left = CountFiles(kNullmailerQueue, "");
    int failed = CountFiles("/var/spool/nullmailer/failed", "");
    if (!drained || left != 0 || failed != 0) {
      state.SkipWithError(
          ("nullmailer left " + std::to_string(left) + " queued, " + std::to_string(failed) + " failed").c_str());
      break;
    }
    Note(state, "nullmailer", n, Seconds(last - start), SettledSessions() - sessionsBefore);
  }
  std::ofstream(kRemotes) << saved;
}

BENCHMARK(BM_TarnwickDrain)->Arg(1000)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostfixDrain)->Arg(1000)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineDrain)->Arg(1000)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NullmailerDrain)->Arg(1000)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarnwickDrain)->Arg(10000)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostfixDrain)->Arg(10000)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineDrain)->Arg(10000)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NullmailerDrain)
    ->Arg(10000)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarnwickBigDrain)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarnwickLongBodies)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarnwickCompleteMessages)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarnwickFittedCompleteMessages)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Each size's medians side by side: tarnwick against each peer that ran.
void PrintSummary() {
  std::string load = ReadAll("/proc/loadavg");
  if (!load.empty() && load.back() == '\n') load.pop_back();
  for (const auto& [key, ours] : g_figures) {
    if (key.first != "tarnwick") continue;
    const double mine = Median(ours.seconds);
    std::printf("drain %d: tarnwick %.3f s median of %zu, %.0f sessions\n", key.second, mine, ours.seconds.size(),
                Median(ours.sessions));
    for (const char* peer : {"postfix", "nullmailer", "baseline"}) {
      auto found = g_figures.find({peer, key.second});
      if (found == g_figures.end() || found->second.seconds.empty()) continue;
      const double theirs = Median(found->second.seconds);
      std::printf("drain %d: %s %.3f s median of %zu, %.0f sessions; tarnwick %.2fx faster\n", key.second, peer, theirs,
                  found->second.seconds.size(), Median(found->second.sessions), theirs / mine);
    }
  }
  std::printf("load average: %s\n", load.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Every side runs with the open-files limit the service's unit gives it.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = std::min<rlim_t>(16384, files.rlim_max);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  const int status = tw::bench::RunWithSink(argc, argv, g_postfix, "drain_bench", [] {
    g_sink.Start();
    g_sevenBitSink.Start();
  });
  PrintSummary();
  return status;
}
