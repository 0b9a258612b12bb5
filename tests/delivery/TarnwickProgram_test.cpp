// The tarnwick program itself: its debug run started as a user would and
// stopped by a signal, with its texts on standard output, and its run under
// the service manager, reporting to a notify socket of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "delivery/QueueStartChecks.h"
#include "mailer/Mailer.h"
#include "support/Command.h"
#include "support/OtherUser.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"

extern char** environ;

namespace tw {
namespace {

using namespace std::chrono;
using test::TempDir;
using test::WriteFile;

const std::string kProgram = std::string(TARNWICK_BINARY_DIR) + "/src/delivery/tarnwick";

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string text;

  // Reads standard output until `want` shows up or the time runs out.
  bool ReadUntil(const std::string& want, milliseconds limit) {
    auto end = steady_clock::now() + limit;
    while (text.find(want) == std::string::npos) {
      auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[512];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return text.find(want) != std::string::npos;
      text.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Exit code, or -1 when the program did not end normally within the limit.
  int Wait(milliseconds limit) {
    auto end = steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      ReadUntil("\x01", milliseconds(20));
    }
    ReadUntil("\x01", milliseconds(50));
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

// Runs the program with args, the settings file registry and extra
// environment entries ("NAME=value"); TARNWICK_* and NOTIFY_SOCKET of the
// test's own environment are left out.
void Start(Child& c, const std::string& registry, std::vector<std::string> args = {"-DEBUG"},
           const std::vector<std::string>& extraEnv = {}) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("TARNWICK_", 0) != 0 && v.rfind("NOTIFY_SOCKET=", 0) != 0) env.push_back(v);
  }
  env.push_back("TARNWICK_REGISTRY=" + registry);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), kProgram);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
  ASSERT_EQ(posix_spawn(&c.pid, kProgram.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  c.out = p[0];
}

// Runs a program to its end with standard output and standard error kept
// apart (small outputs: both are read after it has ended).
struct Ran {
  int exitCode = -1;
  std::string out, err;
};
Ran RunToEnd(const std::vector<std::string>& args) {
  Ran r;
  TempDir dir;
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  argv.reserve(copy.size() + 1);
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, (dir / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, (dir / "err").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = test::ReadFile(dir / "out");
  r.err = test::ReadFile(dir / "err");
  return r;
}

// The service manager's end of NOTIFY_SOCKET: collects the status datagrams.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof a.sun_path) throw std::runtime_error("notify socket");
    std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind notify socket");
  }
  ~NotifySocket() {
    close(fd_);
    unlink(path_.c_str());
  }
  // Receives datagrams, each appended to seen with a "|" after it, until one
  // holds needle; false when none comes within limit.
  bool ReceiveUntil(const std::string& needle, milliseconds limit) {
    auto end = steady_clock::now() + limit;
    for (;;) {
      auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0) return false;
      std::string d(buf, static_cast<size_t>(n));
      seen += d + "|";
      if (d.find(needle) != std::string::npos) return true;
    }
  }
  std::string seen;

 private:
  std::string path_;
  int fd_ = -1;
};

// The texts of an event file ("<date> <time> <source> <type> 0x<id> <text>").
std::vector<std::string> EventTexts(const std::string& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    size_t p = 0;
    for (int field = 0; field < 5 && p != std::string::npos; ++field) p = line.find(' ', p + (field ? 1 : 0));
    out.push_back(p == std::string::npos ? line : line.substr(p + 1));
  }
  return out;
}

// The debug run shows "Press <Ctrl>-Break to terminate" right after it has
// started the service thread, whose own first text may come before it. The
// texts without that line, which must follow "Starting Tarnwick".
std::string WithoutPressLine(const std::string& text) {
  const std::string start = "Starting Tarnwick\n", press = "Press <Ctrl>-Break to terminate\n";
  size_t at = text.find(press);
  if (text.rfind(start, 0) != 0 || at == std::string::npos || at < start.size()) return "(out of order) " + text;
  return text.substr(0, at) + text.substr(at + press.size());
}

std::string Settings(const std::string& quePath) {
  std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\n";
  if (!quePath.empty()) text += "\"QuePath\"=\"" + quePath + "\"\n";
  return text;
}

class TarnwickProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kProgram.c_str(), X_OK) != 0) FAIL() << kProgram << " is not built";
  }
};

TEST_F(TarnwickProgram, DebugRunEndsCleanlyOnInterruptAndTerminate) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "queue").c_str(), 0755), 0);
    WriteFile(dir / "registry.reg", Settings(dir / "queue"));
    Child c;
    Start(c, dir / "registry.reg");
    ASSERT_TRUE(c.ReadUntil("Tarnwick Service Started\n", milliseconds(5000))) << c.text;
    kill(c.pid, sig);
    EXPECT_EQ(c.Wait(milliseconds(5000)), 0);
    EXPECT_EQ(WithoutPressLine(c.text),
              "Starting Tarnwick\nSettings file: " + dir / "registry.reg" +
                  "\nTarnwick Service Started\nStopping Tarnwick\nTarnwick Service Stopped\n");
  }
}

// A start the settings refuse ends with 78 (EX_CONFIG) and names the file
// it read and what was wrong with it.
TEST_F(TarnwickProgram, RefusedStartExitsNonZeroAndNamesTheFile) {
  TempDir dir;
  const std::string file = dir / "registry.reg";
  const std::string refused = "Tarnwick could not start. QueuePath has not been set. Run Brivel to configure Tarnwick.";
  const std::string setIt = " Set QuePath in " + file + ": sudo tarnwick-queue --set QuePath=/var/spool/tarnwick\n";
  struct Case {
    const char* what;
    std::optional<std::string> content;
    std::string said, after;
  } cases[] = {
      {"no QuePath", Settings(""), "", setIt},
      {"missing file", std::nullopt, "Settings file " + file + ": No such file or directory\n",
       " The settings file " + file + " cannot be read: No such file or directory\n"},
      {"garbage", std::string("\x01\x02 not a settings file\n"),
       "Settings file " + file + " holds no key [HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\n", setIt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    unlink(file.c_str());
    if (k.content) WriteFile(file, *k.content);
    Child c;
    Start(c, file);
    EXPECT_EQ(c.Wait(milliseconds(5000)), 78);
    EXPECT_EQ(WithoutPressLine(c.text),
              "Starting Tarnwick\nSettings file: " + file + "\n" + k.said + refused + k.after);
  }
}

// Values that cannot be used are reported once each, naming the value as
// written, the file, what it should be and the default taken; the service
// runs on them. A relay's TLS mode or greeting it does not know refuses the
// start instead (78), as no default may stand in for what was meant.
TEST_F(TarnwickProgram, InvalidSettingValuesAreReportedOnce) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "queue").c_str(), 0755), 0);
  const std::string file = dir / "registry.reg";
  WriteFile(file, Settings(dir / "queue") +
                      "\"Threads\"=\"ten\"\n\"MaxMsgRetries\"=dword:zz\n\"EventLogging\"=\"Everything\"\n"
                      "\"Threds\"=dword:00000004\n\"AllowPlainAuth\"=\"yes\"\n");
  Child c;
  Start(c, file);
  ASSERT_TRUE(c.ReadUntil("Tarnwick Service Started\n", milliseconds(5000))) << c.text;
  kill(c.pid, SIGTERM);
  EXPECT_EQ(c.Wait(milliseconds(5000)), 0);
  EXPECT_EQ(
      WithoutPressLine(c.text),
      "Starting Tarnwick\nSettings file: " + file + "\n" + "Setting \"Threads\"=\"ten\" in " + file +
          " is not valid (a dword from 0 to 16); using the default 10\n" + "Setting \"MaxMsgRetries\"=dword:zz in " +
          file + " is not valid (a dword from 0 to 1000); using the default 5\n" +
          "Setting \"EventLogging\"=\"Everything\" in " + file +
          " is not valid (one of \"Message Log\", \"NT Event Log\" or \"Both\"); using the default \"Message Log\"\n" +
          "Setting \"Threds\" in " + file + " is not a known setting (did you mean \"Threads\"?); it is ignored\n" +
          "Setting \"AllowPlainAuth\"=\"yes\" in " + file + " is not valid (0 or 1); using the default 0\n" +
          "Tarnwick Service Started\nStopping Tarnwick\nTarnwick Service Stopped\n");

  WriteFile(file, Settings(dir / "queue") +
                      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\smtp.example.com]\n"
                      "\"TLS\"=\"Maybe\"\n");
  Child refused;
  Start(refused, file);
  EXPECT_EQ(refused.Wait(milliseconds(5000)), 78);
  EXPECT_EQ(WithoutPressLine(refused.text),
            "Starting Tarnwick\nSettings file: " + file + "\n" +
                "Tarnwick could not start. Setting \"TLS\"=\"Maybe\" of "
                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\smtp.example.com] in " +
                file +
                " is not valid (one of \"Off\", \"Opportunistic\", \"Required\" or \"Implicit\"); the service does "
                "not start until it is mended\n");
}

// -INSTALL against a settings file written by hand: the file keeps every
// byte and gains only the event source key, nothing is left beside it, and
// the unit runs the service as ServiceUser, writing only into the queue.
// -REMOVE gives the file back as written; a failing systemctl fails the
// install.
TEST_F(TarnwickProgram, InstallKeepsTheSettingsFileAsWritten) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "units").c_str(), 0755), 0);
  const std::string file = dir / "etc/registry.reg";
  const std::string written =
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "; written by hand\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\n"
      "\"QuePath\"=\"/var/spool/tarnwick\"\n"
      "\n"
      "; runs as\n"
      "\"ServiceUser\"=\"tw-nobody:tw-group\"\n"
      "\n";
  WriteFile(file, written);
  const std::string systemctl = dir / "systemctl";
  WriteFile(systemctl, "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\n");
  chmod(systemctl.c_str(), 0755);
  const std::vector<std::string> env = {"TARNWICK_UNIT_DIR=" + dir / "units", "TARNWICK_SYSTEMCTL=" + systemctl,
                                        "TARNWICK_PACKAGED_UNIT_DIR=" + dir / "none"};
  Child c;
  Start(c, file, {"-INSTALL"}, env);
  EXPECT_EQ(c.Wait(milliseconds(10000)), 0);
  EXPECT_EQ(c.text, "Tarnwick installed.\n");
  const std::string after = test::ReadFile(file);
  ASSERT_EQ(after.substr(0, written.size()), written);
  EXPECT_EQ(after.substr(written.size()),
            "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tarnwick]\n"
            "\"EventMessageFile\"=\"" +
                kProgram +
                "\"\n"
                "\"TypesSupported\"=dword:00000007\n");
  std::vector<std::string> beside;
  for (const auto& e : std::filesystem::directory_iterator(dir / "etc")) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"registry.reg"});
  const std::string unit = test::ReadFile(dir / "units/Tarnwick.service");
  EXPECT_NE(unit.find("User=tw-nobody\nGroup=tw-group\n"), std::string::npos) << unit;
  // The queue folder is the only one it writes: its temporary files are there too.
  EXPECT_NE(unit.find("ReadWritePaths=\"-/var/spool/tarnwick\"\nStateDirectory="), std::string::npos) << unit;
  EXPECT_EQ(test::ReadFile(dir / "calls"), "daemon-reload\n");

  // Removing takes the added lines away again: the file is as written.
  Child r;
  Start(r, file, {"-REMOVE"}, env);
  EXPECT_EQ(r.Wait(milliseconds(10000)), 0);
  EXPECT_EQ(r.text, "Tarnwick removed.\n");
  EXPECT_EQ(test::ReadFile(file), written);

  // A systemctl that fails: exit 1 with its reason, nothing changed.
  WriteFile(systemctl, "#!/bin/sh\nexit 1\n");
  Child f;
  Start(f, file, {"-INSTALL"}, env);
  EXPECT_EQ(f.Wait(milliseconds(10000)), 1);
  EXPECT_EQ(f.text, "CreateService failed - The process terminated unexpectedly. ($42B): " + systemctl +
                        " daemon-reload exited with status 1\n");
  EXPECT_EQ(test::ReadFile(file), written);
  EXPECT_FALSE(test::FileExists(dir / "units/Tarnwick.service"));
}

// Every program answers --help on standard output and --version with the
// project's version, both with exit 0.
TEST_F(TarnwickProgram, EveryProgramAnswersHelpAndVersion) {
  const std::string bin = TARNWICK_BINARY_DIR;
  struct Prog {
    std::string path, name;
  } progs[] = {{kProgram, "tarnwick"},
               {bin + "/src/mailer/tarnwick-queue", "tarnwick-queue"},
               {bin + "/src/decoder/tarnwick-decode", "tarnwick-decode"},
               {bin + "/src/mailer/tarnwick-sendmail", "tarnwick-sendmail"}};
  for (const Prog& p : progs) {
    SCOPED_TRACE(p.name);
    auto help = RunToEnd({p.path, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("sage: " + p.name), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    auto version = RunToEnd({p.path, "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, p.name + " " TARNWICK_VERSION "\n");
  }
}

// Only the whole first argument counts, in any letter case and with "/" for
// "-"; any other argument gets the usage (exit 2), and none hands the
// process to the service manager, which fails when the process was not
// started by one, saying what to do instead.
TEST_F(TarnwickProgram, FirstArgumentChoosesDebugRunOrDispatcher) {
  struct Case {
    std::vector<std::string> args;
    bool debug;
  };
  const Case cases[] = {
      {{"/debug"}, true},
      {{"-DEBUG", "x"}, true},
      {{}, false},
  };
  for (const auto& k : cases) {
    std::string shown;
    for (const auto& a : k.args) shown += a + " ";
    SCOPED_TRACE(shown);
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "queue").c_str(), 0755), 0);
    WriteFile(dir / "registry.reg", Settings(dir / "queue"));
    Child c;
    Start(c, dir / "registry.reg", k.args);
    if (k.debug) {
      ASSERT_TRUE(c.ReadUntil("Tarnwick Service Started\n", milliseconds(5000))) << c.text;
      kill(c.pid, SIGTERM);
      EXPECT_EQ(c.Wait(milliseconds(5000)), 0);
      EXPECT_EQ(c.text.rfind("Starting Tarnwick\n", 0), 0u) << c.text;
    } else {
      EXPECT_EQ(c.Wait(milliseconds(5000)), 1);
      EXPECT_EQ(c.text,
                "StartServiceCtrlDispatcher failed.\nTarnwick runs under systemd (sudo systemctl start Tarnwick); "
                "tarnwick -DEBUG runs it in the foreground, tarnwick --help lists the options.\n");
    }
  }
  // What a person tries: the usage on standard error, nothing else.
  for (const char* arg : {"-h", "--debug", "-DEBUGX", "debug"}) {
    const auto o = test::RunCommand({kProgram, arg}, "", "/", {"NOTIFY_SOCKET"});
    EXPECT_EQ(o.status, 2) << arg;
    EXPECT_EQ(o.out, "") << arg;
    EXPECT_EQ(o.err.rfind(std::string("tarnwick: unknown argument '") + arg + "'\nUsage: tarnwick [-INSTALL", 0), 0u)
        << arg << ": " << o.err;
  }
}

// Started by the service manager: READY=1 once the delivery service runs,
// and SIGTERM brings STOPPING=1, the stop sequence and a clean exit.
TEST_F(TarnwickProgram, UnderTheServiceManagerReportsReadyAndStopsOnTerminate) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "queue").c_str(), 0755), 0);
  WriteFile(dir / "registry.reg", Settings(dir / "queue"));
  NotifySocket sock(dir / "notify");
  const std::string events = dir / "events.log";
  Child c;
  Start(c, dir / "registry.reg", {}, {"NOTIFY_SOCKET=" + (dir / "notify"), "TARNWICK_EVENTLOG=" + events});
  ASSERT_TRUE(sock.ReceiveUntil("READY=1", milliseconds(10000))) << sock.seen;
  auto end = steady_clock::now() + milliseconds(5000);
  while (EventTexts(events).empty() && steady_clock::now() < end) poll(nullptr, 0, 10);
  EXPECT_EQ(EventTexts(events), std::vector<std::string>{"Tarnwick Service Started"});
  kill(c.pid, SIGTERM);
  ASSERT_TRUE(sock.ReceiveUntil("STATUS=STOPPED", milliseconds(10000))) << sock.seen;
  EXPECT_NE(sock.seen.find("STOPPING=1"), std::string::npos) << sock.seen;
  EXPECT_EQ(c.Wait(milliseconds(5000)), 0);
  EXPECT_EQ(EventTexts(events), (std::vector<std::string>{"Tarnwick Service Started", "Tarnwick Service Stopped"}));
  EXPECT_EQ(c.text, "");
}

// A start refused under the service manager: the events name the file and
// the reason, STOPPED carries the exit status, and the process exits with it.
TEST_F(TarnwickProgram, RefusedStartUnderTheServiceManagerExitsNonZero) {
  TempDir dir;
  WriteFile(dir / "registry.reg", Settings(""));
  NotifySocket sock(dir / "notify");
  const std::string events = dir / "events.log";
  Child c;
  Start(c, dir / "registry.reg", {}, {"NOTIFY_SOCKET=" + (dir / "notify"), "TARNWICK_EVENTLOG=" + events});
  ASSERT_TRUE(sock.ReceiveUntil("STATUS=STOPPED", milliseconds(10000))) << sock.seen;
  EXPECT_NE(sock.seen.find("EXIT_STATUS=78\n"), std::string::npos) << sock.seen;
  EXPECT_EQ(c.Wait(milliseconds(5000)), 78);
  EXPECT_EQ(
      EventTexts(events),
      std::vector<std::string>{"Tarnwick could not start. QueuePath has not been set. Run Brivel to configure "
                               "Tarnwick. Set QuePath in " +
                               (dir / "registry.reg") + ": sudo tarnwick-queue --set QuePath=/var/spool/tarnwick"});
}

// Settings for a drain: the queue folder, 16 workers, retries at once.
std::string DrainSettings(const std::string& quePath) {
  return Settings(quePath) + "\"Threads\"=dword:00000010\n\"RetryDelay\"=dword:00000000\n";
}

// dir/queue with its Failed folder, and dir/registry.reg for a drain of it.
std::string MakeDrainFolder(const TempDir& dir) {
  std::string queue = dir / "queue";
  std::filesystem::create_directories(queue + "/Failed");
  WriteFile(dir / "registry.reg", DrainSettings(queue));
  return queue;
}

// Sets every file of the folder back by `seconds`, as time passing would.
void Age(const std::string& folder, int seconds) {
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = time(nullptr) - seconds;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    utimensat(AT_FDCWD, e.path().c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
}

// The pairs of the folder made a producer's (OtherUser.h): the service reads
// them with their owner's rights.
void GiveAllToProducer(const std::string& folder) {
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".ini" || ext == ".tmp")) test::GiveToProducer(e.path().string());
  }
}

std::multiset<std::string> Subjects(const std::vector<test::StoredMessage>& messages) {
  std::multiset<std::string> out;
  for (const auto& m : messages) {
    const size_t at = m.content.find("Subject: ");
    out.insert(at == std::string::npos ? "" : m.content.substr(at + 9, m.content.find('\r', at) - at - 9));
  }
  return out;
}

bool QueueHoldsControlFiles(const std::string& folder) {
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().extension() == ".ini") return true;
  return false;
}

// kill -9 of the service in the middle of a 200-message drain, then a new
// start: no message is lost, and only those accepted in the last moment
// (at most one per worker) arrive twice.
TEST_F(TarnwickProgram, KilledDuringADrainLosesNothing) {
  test::AiosmtpdServer server;
  TempDir dir;
  const std::string queue = MakeDrainFolder(dir);
  constexpr int kMessages = 200;
  for (int i = 0; i < kMessages; ++i) {
    TCustomMailer m;
    m.QueueDir = queue;
    m.RemoteHost = server.Address();
    m.FromAddress = "drain@example.test";
    m.ToAddresses.Add("sink@example.test", "");
    m.Subject = "Drain " + std::to_string(i);
    m.BodyText.Add("Message " + std::to_string(i));
    ASSERT_TRUE(m.SaveToQueue()) << m.LastResponse;
  }
  GiveAllToProducer(queue);
  Age(queue, 60);  // a backlog: ready at once
  {
    Child c;
    Start(c, dir / "registry.reg");
    ASSERT_GE(server.WaitMessages(kMessages / 3, 60000).size(), static_cast<size_t>(kMessages / 3));
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
    c.pid = -1;
  }
  const size_t atKill = server.WaitMessages(0, 0).size();
  Child again;
  Start(again, dir / "registry.reg");
  auto end = steady_clock::now() + seconds(90);
  while (QueueHoldsControlFiles(queue) && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(50));
  kill(again.pid, SIGTERM);
  EXPECT_EQ(again.Wait(milliseconds(10000)), 0);
  const auto subjects = Subjects(server.WaitMessages(kMessages, 1000));
  const std::set<std::string> distinct(subjects.begin(), subjects.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kMessages)) << "none lost";
  const size_t duplicates = subjects.size() - distinct.size();
  std::cout << "[ drain ] " << atKill << " of " << kMessages << " at the sink when killed; " << duplicates
            << " sent twice\n";
  RecordProperty("duplicates", static_cast<int>(duplicates));
  EXPECT_LE(duplicates, 16u) << "only messages in flight at the kill";
  EXPECT_TRUE(std::filesystem::is_empty(queue + "/Failed"));
}

// kill -9 of tarnwick-queue at random moments: no pair ever goes out with a
// short body, and the service's clean-up leaves no junk behind.
TEST_F(TarnwickProgram, KilledProducerNeverSendsAShortBodyAndLeavesNoJunk) {
  const std::string queueProgram = std::string(TARNWICK_BINARY_DIR) + "/src/mailer/tarnwick-queue";
  ASSERT_EQ(access(queueProgram.c_str(), X_OK), 0) << queueProgram << " is not built";
  test::AiosmtpdServer server;
  TempDir dir;
  const std::string queue = MakeDrainFolder(dir);
  std::string body;
  for (int i = 0; body.size() < size_t{512} * 1024; ++i) body += "line " + std::to_string(i) + " of the body\n";
  body += "END OF BODY\n";
  WriteFile(dir / "body.txt", body);
  auto spawn = [&](int i) {
    std::vector<std::string> args = {queueProgram,
                                     "--queue",
                                     queue,
                                     "--host",
                                     server.Address(),
                                     "--from",
                                     "producer@example.test",
                                     "--to",
                                     "sink@example.test",
                                     "--subject",
                                     "Produced " + std::to_string(i),
                                     "--body",
                                     dir / "body.txt"};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  };
  // One whole run tells how long a producer takes on this machine and build;
  // the kills fall anywhere within twice that.
  const auto before = steady_clock::now();
  pid_t first = spawn(0);
  int status = 0;
  waitpid(first, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const int whole = static_cast<int>(duration_cast<microseconds>(steady_clock::now() - before).count());
  std::mt19937 random(12);  // the same moments at every run
  for (int i = 1; i < 40; ++i) {
    pid_t pid = spawn(i);
    std::this_thread::sleep_for(microseconds(std::uniform_int_distribution<int>(0, 2 * whole)(random)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  size_t pairs = 0;
  for (const auto& e : std::filesystem::directory_iterator(queue)) pairs += e.path().extension() == ".ini";
  GiveAllToProducer(queue);
  // A day later: the leftovers are old enough for the clean-up.
  Age(queue, 25 * 3600);
  Child c;
  Start(c, dir / "registry.reg");
  const auto got = server.WaitMessages(pairs, 60000);
  auto end = steady_clock::now() + seconds(30);
  auto junk = [&] {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(queue)) {
      const std::string name = e.path().filename().string();
      if (name != "spoolrun.log" && name != "Failed" && name != kTempFolderName) left.push_back(name);
    }
    return left;
  };
  while (!junk().empty() && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(50));
  kill(c.pid, SIGTERM);
  EXPECT_EQ(c.Wait(milliseconds(10000)), 0);
  EXPECT_EQ(got.size(), pairs);
  for (const auto& m : server.WaitMessages(pairs, 500)) {
    EXPECT_NE(m.content.find("END OF BODY"), std::string::npos) << "a short body went out";
    EXPECT_GE(m.content.size(), body.size());
  }
  EXPECT_EQ(junk(), std::vector<std::string>{}) << "junk left in the queue folder";
  std::cout << "[ producers ] 39 of 40 killed at random moments, " << pairs << " whole pairs sent\n";
}

}  // namespace
}  // namespace tw
