// End-to-end runs of the delivery service: real queue files made by the
// mailer, a real inotify watch, real SMTP servers on loopback. The queue
// table's clock is moved on by the tests instead of waiting out the settle
// time, except in the one test that shows the real settle time.
#include "delivery/DeliveryService.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Dates.h"
#include "base/StringUtils.h"
#include "base/Waitable.h"
#include "delivery/QueueTable.h"
#include "delivery/ServiceTestBase.h"
#include "delivery/Settings.h"
#include "mailer/Mailer.h"
#include "message/TransferEncodings.h"
#include "platform/Files.h"
#include "platform/ServiceManager.h"
#include "support/Command.h"
#include "support/OtherUser.h"
#include "support/PostfixSmtpd.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using namespace std::chrono;
using test::AiosmtpdServer;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

bool WaitUntil(const std::function<bool()>& done, milliseconds limit = milliseconds(10000)) {
  auto end = steady_clock::now() + limit;
  while (!done()) {
    if (steady_clock::now() > end) return false;
    SleepMs(10);
  }
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

int CountContaining(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.is_regular_file()) out.insert(e.path().filename().string());
  }
  return out;
}

// An SMTP server that accepts everything and runs a hook after each
// message's data, before it answers: the moment between a finished transfer
// and the client's clean-up. It can listen on a port chosen beforehand (a
// relay that comes up late), turn every session away at the greeting, and
// serve sessions side by side, recording when each began and how many ran
// at once.
class HookedSmtpServer {
 public:
  struct Options {
    std::function<void()> afterData;
    uint16_t port = 0;
    std::string greeting = "220 hooked ready";  // a 4xx or 5xx one ends the session
    bool concurrent = false;
    // QUIT: nullptr answers 221; otherwise runs the hook and closes
    // without a word when it returns false.
    std::function<bool()> onQuit;
  };
  explicit HookedSmtpServer(std::function<void()> afterData) : HookedSmtpServer(WithHook(std::move(afterData))) {}
  explicit HookedSmtpServer(Options options) : options_(std::move(options)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(options_.port);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen failed");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HookedSmtpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : sessions_) t.join();
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  static Options WithHook(std::function<void()> afterData) {
    Options o;
    o.afterData = std::move(afterData);
    return o;
  }
  static Options OnPort(uint16_t port) {
    Options o;
    o.port = port;
    return o;
  }
  int Messages() const { return messages_.load(); }
  int MostAtOnce() const { return most_.load(); }
  std::vector<steady_clock::time_point> Starts() {
    std::lock_guard<std::mutex> g(lock_);
    return starts_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      {
        std::lock_guard<std::mutex> g(lock_);
        starts_.push_back(steady_clock::now());
      }
      if (options_.concurrent) {
        sessions_.emplace_back([this, c] { Run(c); });
      } else {
        Run(c);
      }
    }
  }
  void Run(int c) {
    const int now = ++current_;
    int most = most_.load();
    while (now > most && !most_.compare_exchange_weak(most, now)) {
    }
    // A session counts until QUIT is answered: the client's next session
    // cannot begin before that.
    if (!Session(c)) --current_;
    ::close(c);
  }
  static bool ReadLine(int c, std::string& line) {
    line.clear();
    char ch;
    while (::recv(c, &ch, 1, 0) == 1) {
      if (ch == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      if (line.size() < 4096) line += ch;
    }
    return false;
  }
  static void Say(int c, const std::string& s) {
    std::string out = s + "\r\n";
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }
  // True when it ended with QUIT (and has stopped counting itself).
  bool Session(int c) {
    Say(c, options_.greeting);
    if (options_.greeting[0] != '2') return false;
    std::string line;
    while (ReadLine(c, line)) {
      std::string verb = line.substr(0, 4);
      if (verb == "DATA") {
        Say(c, "354 go ahead");
        while (ReadLine(c, line) && line != ".") {
        }
        ++messages_;
        if (options_.afterData) options_.afterData();
        Say(c, "250 stored");
      } else if (verb == "QUIT") {
        --current_;
        if (options_.onQuit && !options_.onQuit()) return true;
        Say(c, "221 bye");
        return true;
      } else {
        Say(c, "250 ok");
      }
    }
    return false;
  }

  Options options_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> messages_{0};
  std::atomic<int> current_{0};
  std::atomic<int> most_{0};
  std::mutex lock_;
  std::vector<steady_clock::time_point> starts_;
  std::vector<std::thread> sessions_;
  std::thread thread_;
};

class DeliveryServiceTest : public test::ServiceTestBase {
 protected:
  void SetUp() override {
    ServiceTestBase::SetUp();
    queue = MakeQueueFolder();
  }

  void TearDown() override {
    StopService();
    EXPECT_EQ(RunningWorkers.load(), 0);
    ServiceTestBase::TearDown();
  }

  // Retries come at once unless a test paces them.
  void WriteSettings(const std::string& quePath, int threads = 10, int retries = 5, int retryDelay = 0) {
    char dw[64];
    std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\r\n";
    if (!quePath.empty()) text += "\"QuePath\"=\"" + quePath + "\"\r\n";
    std::snprintf(dw, sizeof dw, "\"Threads\"=dword:%08x\r\n", static_cast<unsigned>(threads));
    text += dw;
    std::snprintf(dw, sizeof dw, "\"MaxMsgRetries\"=dword:%08x\r\n", static_cast<unsigned>(retries));
    text += dw;
    std::snprintf(dw, sizeof dw, "\"RetryDelay\"=dword:%08x\r\n", static_cast<unsigned>(retryDelay));
    text += dw;
    text += "\"EventLogging\"=\"Message Log\"\r\n";
    // Attempts counted as the design counts them, and no notifications.
    text += "\"QueueLifetime\"=dword:00000000\r\n\"Bounces\"=dword:00000000\r\n";
    WriteFile(root / "registry.reg", text);
  }

  // Queues one message the way a producer does; returns its control file name.
  std::string Queue(const std::string& host, const std::string& subject, int timeOut = 10,
                    const std::vector<std::string>& attachments = {}, const std::vector<std::string>& cc = {}) {
    TCustomMailer m;
    m.RemoteHost = host;
    m.TimeOut = timeOut;
    m.FromAddress = "sender@example.test";
    m.FromName = "Sender";
    m.ToAddresses.Add("rcpt@example.test", "Rcpt");
    for (const auto& c : cc) m.CCAddresses.Add(c, "");
    m.Subject = subject;
    m.BodyText.Add("Hello from the queue.");
    for (const auto& a : attachments) m.Attachments.Add(a);
    return QueueAsProducer(m, queue);
  }

  void Start(uint32_t waitTime = 100, bool realClock = false) {
    svc = std::make_unique<TSpoolrunService>("Tarnwick", "Tarnwick");
    svc->SetManager(manager);
    svc->WaitTime = waitTime;
    svc->OnTableCreated = [this, realClock](TQManager& t) {
      table = &t;
      if (!realClock) t.Clock = [this] { return LocalTime(std::time(nullptr) + clockOffset.load()); };
    };
    svc->Resume();
  }

  // Sets both files of a queued pair back, as a backlog left from before a
  // start would be.
  void Backdate(const std::string& name, int seconds) { BackdatePair(queue, name, seconds); }

  // Moves the table's clock past the settle time of every entry found so far.
  void Settle() { clockOffset += 20; }

  // Waits for main-loop passes that began after the call: by then whatever
  // the service would do with the queue as it is now has been done.
  bool WaitForPasses(uint64_t count = 3) {
    const uint64_t from = svc->Passes();
    return WaitUntil([&] { return svc->Passes() >= from + count; });
  }

  bool InTable(const std::string& name) {
    for (int i = 1; i <= kQueueSlots; ++i)
      if (table.load()->Slot(i).IniName == name) return true;
    return false;
  }

  std::vector<std::string> Events() {
    std::vector<std::string> texts;
    for (const auto& l : Lines(ReadFile(root / "events.log"))) {
      // "<date> <time> <source> <type> 0x<id> <text>"
      size_t p = 0;
      for (int field = 0; field < 5 && p != std::string::npos; ++field) p = l.find(' ', p + (field ? 1 : 0));
      texts.push_back(p == std::string::npos ? l : l.substr(p + 1));
    }
    return texts;
  }
  std::vector<std::string> LogLines() {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(queue + "/spoolrun.log", ec)) return {};
    return Lines(ReadFile(queue + "/spoolrun.log"));
  }
  bool HasEvent(const std::string& text) {
    for (const auto& e : Events())
      if (e == text) return true;
    return false;
  }

  std::string queue;
  // Published by the service thread when it makes the table.
  std::atomic<TQManager*> table{nullptr};
  std::atomic<int64_t> clockOffset{0};
};

TEST_F(DeliveryServiceTest, DeliversAQueuedPairDeletesItAndLogsSuccess) {
  AiosmtpdServer server;
  WriteSettings(queue);
  std::string attachment = root / "report.txt";
  WriteFile(attachment, "attached text\n");
  std::string name = Queue(server.Address(), "First message", 10, {attachment});
  std::string base = name.substr(0, name.size() - 4);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(name); }));
  Settle();
  auto got = server.WaitMessages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(CountContaining(Lines(got[0].content), "First message"), 1) << got[0].content;
  EXPECT_NE(got[0].content.find("Subject:"), std::string::npos);
  EXPECT_NE(got[0].content.find("report.txt"), std::string::npos);
  EXPECT_EQ(got[0].rcptTos, std::vector<std::string>{"rcpt@example.test"});
  ASSERT_TRUE(WaitUntil([&] { return !InTable(name) && RunningWorkers.load() == 0; }));
  EXPECT_FALSE(test::FileExists(queue + "/" + name));
  EXPECT_FALSE(test::FileExists(queue + "/" + base + ".tmp"));
  auto log = LogLines();
  ASSERT_EQ(log.size(), 1u);
  // "yy/mm/dd hh:mm:ss  Success: (msgXXXX.ini) <summary>"
  EXPECT_EQ(log[0].substr(17, 2 + 10 + name.size() + 2), "  Success: (" + name + ") ");
  EXPECT_GT(log[0].size(), 17 + 2 + 10 + name.size() + 2) << "the summary follows";
  EXPECT_TRUE(HasEvent("Tarnwick Service Started"));
  svc->Stop();
  ASSERT_TRUE(svc->WaitFor(5000));
  EXPECT_EQ(Events(), (std::vector<std::string>{"Tarnwick Service Started", "Tarnwick Service Stopped"}));
}

// The service's temporary files live in a folder of the queue's own,
// emptied at the start of what a killed run left; sending writes none at
// all (the message goes from its parts to the socket), so TMPDIR stays as
// empty as the temporary folder.
TEST_F(DeliveryServiceTest, TemporaryFilesOnlyInTheQueuesFolderEmptiedAtStart) {
  const std::string temp = queue + "/Temp";
  ASSERT_EQ(::mkdir(temp.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((temp + "/kept").c_str(), 0700), 0);
  WriteFile(temp + "/twcmdAbc123", "left by a killed run");
  WriteFile(temp + "/msQ1w2E3.tmp", "another");
  AiosmtpdServer server;
  WriteSettings(queue);
  const std::string attachment = root / "report.bin";
  WriteFile(attachment, std::string(size_t{300} * 1024, '\x01'));
  const std::string name = Queue(server.Address(), "With a part", 10, {attachment});
  // The service's own TMPDIR (each test runs in a process of its own).
  const std::string tmp = root / "tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // Any file made there, even one removed again, is seen.
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), tmp.c_str(), IN_CREATE), 0);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return HasEvent("Tarnwick Service Started"); }));
  EXPECT_EQ(TempFolder(), temp);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(temp)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"kept"});
  struct stat st {};
  ASSERT_EQ(::stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(name); }));
  Settle();
  ASSERT_EQ(server.WaitMessages(1).size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return !InTable(name) && RunningWorkers.load() == 0; }));
  char events[4096];
  EXPECT_EQ(::read(watch.get(), events, sizeof events), -1) << "a file was made in TMPDIR";
  EXPECT_EQ(errno, EAGAIN);
  svc->Stop();
  ASSERT_TRUE(svc->WaitFor(5000));
  EXPECT_EQ(TempFolder(), tmp);
}

TEST_F(DeliveryServiceTest, ThreadsZeroFindsButNeverDispatches) {
  AiosmtpdServer server;
  WriteSettings(queue, 0);
  std::string name = Queue(server.Address(), "Never sent");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(name); }));
  Settle();
  ASSERT_TRUE(WaitForPasses());
  EXPECT_EQ(table.load()->Slot(1).State, qsAging) << "nothing advances without a free slot";
  EXPECT_TRUE(server.WaitMessages(1, 100).empty());
  EXPECT_TRUE(test::FileExists(queue + "/" + name));
  EXPECT_FALSE(svc->Finished());
}

TEST_F(DeliveryServiceTest, HopelessMessageFailsFiveTimesAndMovesToFailed) {
  WriteSettings(queue, 10, 5);
  const test::RefusingPort refused;
  std::string name = Queue(refused.Address(), "Hopeless");
  std::string base = name.substr(0, name.size() - 4);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(name); }));
  Settle();
  // The line, the moves and the event come from one give-up, in an order of
  // their own: wait for all of them.
  auto moved = [&] {
    bool event = false;
    for (const auto& e : Events()) event |= e.rfind("Moved to Failed (" + name + ") after 5 attempts.", 0) == 0;
    return CountContaining(LogLines(), "Moved to Failed (") == 1 && event &&
           test::FileExists(queue + "/Failed/" + base + ".tmp") && !test::FileExists(queue + "/" + name);
  };
  ASSERT_TRUE(WaitUntil(moved, milliseconds(20000))) << ReadFile(queue + "/spoolrun.log");
  auto log = LogLines();
  EXPECT_EQ(CountContaining(log, "  Send Failure (" + name + ") Reason: "), 5);
  ASSERT_EQ(static_cast<int>(log.size()), 6);
  EXPECT_EQ(ReadIniValue(queue + "/Failed/" + name, "Connection", "Failures", ""), "5");
  EXPECT_NE(log[4].find("10061"), std::string::npos) << log[4];
  EXPECT_EQ(log[5].substr(17), "  Moved to Failed (" + name +
                                   ") after 5 attempts. Last reason: " + log[4].substr(log[4].find("Reason: ") + 8));
}

TEST_F(DeliveryServiceTest, FailsOverFromARefusedPortToTheSecondHost) {
  AiosmtpdServer server;
  WriteSettings(queue);
  const test::RefusingPort refused;
  std::string hosts = refused.Address() + "," + server.Address();
  std::string name = Queue(hosts, "Second host");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(name); }));
  Settle();
  ASSERT_EQ(server.WaitMessages(1).size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return !test::FileExists(queue + "/" + name); }));
  auto log = LogLines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(CountContaining(log, "Success: (" + name + ") "), 1);
}

TEST_F(DeliveryServiceTest, ControlFileDeletedBeforeDispatchIsClearedWithoutAWorker) {
  AiosmtpdServer server;
  WriteSettings(queue);
  std::string name = Queue(server.Address(), "Withdrawn");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(name); }));
  ASSERT_EQ(::unlink((queue + "/" + name).c_str()), 0);
  Settle();
  ASSERT_TRUE(WaitUntil([&] { return !InTable(name); }));
  EXPECT_TRUE(server.WaitMessages(1, 200).empty());
  EXPECT_TRUE(LogLines().empty());
  EXPECT_EQ(RunningWorkers.load(), 0);
}

TEST_F(DeliveryServiceTest, BodyFileGoneAfterTheSendIsOneEraseLineAndTheEntryIsDone) {
  std::string bodyPath;
  HookedSmtpServer server([&] { ::unlink(bodyPath.c_str()); });
  WriteSettings(queue);
  std::string name = Queue(server.Address(), "Body vanishes");
  bodyPath = queue + "/" + name.substr(0, name.size() - 4) + ".tmp";
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(name); }));
  Settle();
  ASSERT_TRUE(WaitUntil([&] { return !InTable(name) && RunningWorkers.load() == 0; }));
  EXPECT_EQ(server.Messages(), 1);
  EXPECT_FALSE(test::FileExists(queue + "/" + name));
  auto log = LogLines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(CountContaining(log, "  Success: (" + name + ") "), 1);
  EXPECT_EQ(log[1].substr(17), "  Unable to erase file " + bodyPath + " File not found");
}

// A body in another letter case is the one sent and the one deleted after.
TEST_F(DeliveryServiceTest, BodyInAnotherLetterCaseIsSentAndDeleted) {
  AiosmtpdServer server;
  WriteSettings(queue);
  const std::string name = Queue(server.Address(), "Upper-case body");
  const std::string base = queue + "/" + name.substr(0, name.size() - 4);
  ASSERT_EQ(::rename((base + ".tmp").c_str(), (base + ".TMP").c_str()), 0);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(name); }));
  Settle();
  ASSERT_EQ(server.WaitMessages(1).size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return !InTable(name) && RunningWorkers.load() == 0; }));
  EXPECT_FALSE(test::FileExists(queue + "/" + name));
  EXPECT_FALSE(test::FileExists(base + ".TMP"));
  const auto log = LogLines();
  ASSERT_EQ(log.size(), 1u) << ReadFile(queue + "/spoolrun.log");
  EXPECT_EQ(CountContaining(log, "  Success: (" + name + ") "), 1);
}

TEST_F(DeliveryServiceTest, MalformedControlFileIsPutAsideAndTheGoodOneDelivered) {
  AiosmtpdServer server;
  WriteSettings(queue);
  WriteFile(queue + "/bad1.tmp", "body\r\n");
  WriteFile(queue + "/bad1.ini", "[Connection]\r\nFailures=lots\r\n");
  std::string good = Queue(server.Address(), "Good one");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(good); }));
  Settle();
  ASSERT_EQ(server.WaitMessages(1).size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return !test::FileExists(queue + "/" + good); }));
  EXPECT_TRUE(test::FileExists(queue + "/bad1.ini"));
  EXPECT_FALSE(svc->Finished());
  EXPECT_TRUE(HasEvent("EConvertError raised: 'lots' is not a valid integer value"));
  EXPECT_FALSE(HasEvent("Tarnwick Service Stopped"));
}

TEST_F(DeliveryServiceTest, StopDuringALongSendIsImmediateAndKeepsThePair) {
  test::ScriptedSmtpServer server(
      test::SmtpScript{test::Say("220 slow"), test::Expect("EHLO", "250 ok"), test::Stall()});
  WriteSettings(queue);
  std::string name = Queue(server.Address(), "Stalled", 60);
  std::string base = name.substr(0, name.size() - 4);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(name); }));
  Settle();
  ASSERT_TRUE(WaitUntil([&] { return RunningWorkers.load() == 1 && !server.Session(0).commands.empty(); }));
  auto start = steady_clock::now();
  svc->Stop();
  ASSERT_TRUE(svc->WaitFor(5000));
  EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
  EXPECT_TRUE(HasEvent("Tarnwick Service Stopped"));
  EXPECT_TRUE(test::FileExists(queue + "/" + name));
  EXPECT_TRUE(test::FileExists(queue + "/" + base + ".tmp"));
  EXPECT_TRUE(LogLines().empty()) << "a cut-off worker reports nothing";
  EXPECT_EQ(ReadIniValue(queue + "/" + name, "Connection", "Failures", "none"), "none");
}

TEST_F(DeliveryServiceTest, EmptyQuePathIsRefusedWithOneEvent) {
  WriteSettings("");
  Start();
  ASSERT_TRUE(svc->WaitFor(5000));
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_THAT(Events()[0], testing::StartsWith("Tarnwick could not start. QueuePath has not been set. Run Brivel to "
                                               "configure Tarnwick. Set QuePath in "));
  EXPECT_THAT(Events()[0], testing::EndsWith(": sudo tarnwick-queue --set QuePath=/var/spool/tarnwick"));
  EXPECT_EQ(table, nullptr);
}

// A delivered message stays delivered when the activity log cannot be
// written, and a failed one is still counted; either way the slot comes back
// and the reason reaches the event log.
TEST_F(DeliveryServiceTest, UnwritableLogLosesNoOutcome) {
  AiosmtpdServer server;
  WriteSettings(queue, 10, 1);
  ASSERT_EQ(::mkdir((queue + "/spoolrun.log").c_str(), 0755), 0);  // the log cannot be opened
  std::string good = Queue(server.Address(), "Logged nowhere");
  const test::RefusingPort refused;
  std::string bad = Queue(refused.Address(), "Fails unlogged");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(good) && InTable(bad); }));
  Settle();
  ASSERT_EQ(server.WaitMessages(1).size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return !InTable(good) && !InTable(bad) && RunningWorkers.load() == 0; }));
  EXPECT_FALSE(test::FileExists(queue + "/" + good)) << "delivered pair deleted";
  EXPECT_TRUE(test::FileExists(queue + "/Failed/" + bad)) << "failure counted";
  ASSERT_TRUE(WaitForPasses());
  EXPECT_EQ(server.WaitMessages(1, 100).size(), 1u) << "never sent twice";
  int raised = 0;
  for (const auto& e : Events()) raised += e.rfind("EInOutError raised: ", 0) == 0;
  EXPECT_GE(raised, 2);
}

TEST_F(DeliveryServiceTest, PausedServiceDispatchesNothingUntilContinued) {
  AiosmtpdServer server;
  WriteSettings(queue);
  std::string name = Queue(server.Address(), "Held back");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(name); }));
  svc->Pause();
  // Held at the gate, the main loop makes no pass until it is continued.
  // The pair falls due only then: a pass already under way when the pause
  // was asked for may still dispatch what is due.
  ASSERT_TRUE(WaitUntil([&] { return svc->HeldAtGate(); }));
  Settle();
  EXPECT_TRUE(server.WaitMessages(1, 100).empty());
  EXPECT_TRUE(test::FileExists(queue + "/" + name));
  svc->Continue();
  EXPECT_EQ(server.WaitMessages(1).size(), 1u);
}

// A worker busy when the pause comes finishes its message and takes no
// other, though it would otherwise go on with the next due one itself.
TEST_F(DeliveryServiceTest, PauseDuringASendStopsTheWorkerAfterIt) {
  using test::Expect;
  const test::SmtpScript transaction{Expect("MAIL", "250 ok"), Expect("RCPT", "250 ok"), Expect("DATA", "354 go"),
                                     test::Data("250 queued")};
  test::SmtpScript first{test::Say("220 ready"),   Expect("EHLO", "250 hi"), Expect("MAIL", "250 ok"),
                         Expect("RCPT", "250 ok"), Expect("DATA", "354 go"), test::Pause(2000),
                         test::Data("250 queued")};
  test::SmtpScript later{test::Say("220 ready"), Expect("EHLO", "250 hi")};
  for (int i = 0; i < 2; ++i) {
    first.push_back(Expect("RSET", "250 reset"));
    first.insert(first.end(), transaction.begin(), transaction.end());
    later.insert(later.end(), transaction.begin(), transaction.end());
    if (i == 0) later.push_back(Expect("RSET", "250 reset"));
  }
  first.push_back(Expect("QUIT", "221 bye"));
  later.push_back(Expect("QUIT", "221 bye"));
  test::ScriptedSmtpServer server(std::vector<test::SmtpScript>{first, later});
  WriteSettings(queue, 1);
  for (int i = 0; i < 3; ++i) Queue(server.Address(), "Paused " + std::to_string(i));
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table != nullptr; }));
  Settle();
  auto sawData = [&] {
    const std::vector<std::string> commands = server.Session(0).commands;
    return std::find(commands.begin(), commands.end(), "DATA") != commands.end();
  };
  ASSERT_TRUE(WaitUntil(sawData));
  svc->Pause();
  ASSERT_TRUE(WaitUntil([&] { return CountContaining(LogLines(), "Success: (") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return svc->HeldAtGate() && RunningWorkers.load() == 0; }));
  EXPECT_EQ(CountContaining(LogLines(), "Success: ("), 1) << ReadFile(queue + "/spoolrun.log");
  svc->Continue();
  ASSERT_TRUE(WaitUntil([&] { return CountContaining(LogLines(), "Success: (") == 3; }))
      << ReadFile(queue + "/spoolrun.log");
  EXPECT_EQ(CountContaining(LogLines(), "Send Failure"), 0);
}

// A worker that ends wakes the main loop: with one slot, the second message
// follows the first at once instead of at the next five-second wake-up.
TEST_F(DeliveryServiceTest, FreedSlotIsUsedAtOnce) {
  AiosmtpdServer server;
  WriteSettings(queue, 1);
  std::string a = Queue(server.Address(), "One");
  std::string b = Queue(server.Address(), "Two");
  Start(5000);
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(a) && InTable(b); }));
  Settle();
  ASSERT_GE(server.WaitMessages(1, 8000).size(), 1u);
  auto first = steady_clock::now();
  ASSERT_EQ(server.WaitMessages(2, 8000).size(), 2u);
  EXPECT_LT(steady_clock::now() - first, milliseconds(2000));
}

// The product's own clock: a freshly queued pair leaves 15 to 20 seconds
// after its last write, never sooner.
TEST_F(DeliveryServiceTest, RealSettleTime) {
  AiosmtpdServer server;
  WriteSettings(queue);
  Start(5000, true);
  ASSERT_TRUE(WaitUntil([&] { return table != nullptr; }));
  std::string name = Queue(server.Address(), "Settled");
  system_clock::time_point lastWrite{};
  for (const char* ext : {".ini", ".tmp"}) {
    struct stat st {};
    ASSERT_EQ(::stat((queue + "/" + name.substr(0, name.size() - 4) + ext).c_str(), &st), 0);
    lastWrite =
        std::max(lastWrite, system_clock::time_point(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  }
  ASSERT_EQ(server.WaitMessages(1, 25000).size(), 1u);
  auto waited = system_clock::now() - lastWrite;
  EXPECT_GE(waited, milliseconds(15000));
  EXPECT_LE(waited, milliseconds(20000));
}

// A pair our producer wrote whole goes as soon as the watcher sees it,
// even with the main loop's wait far longer than the settle time, ahead of
// one queued before it whose files changed after they were written (given
// to the producer), which settles.
TEST_F(DeliveryServiceTest, PairWrittenWholeGoesAtOnceOthersSettle) {
  AiosmtpdServer server;
  WriteSettings(queue);
  Start(60000, true);
  ASSERT_TRUE(WaitUntil([&] { return table != nullptr; }));
  const std::string settling = Queue(server.Address(), "Settling");
  TCustomMailer m;
  m.UseQueue = true;
  m.QueueDir = queue;
  m.RemoteHost = server.Address();
  m.FromAddress = "sender@example.test";
  m.ToAddresses.Add("rcpt@example.test", "");
  m.Subject = "Whole";
  m.BodyText.Add("Written whole.");
  ASSERT_TRUE(m.SaveToQueue()) << m.LastResponse;
  auto first = server.WaitMessages(1, 10000);
  ASSERT_EQ(first.size(), 1u) << "not sent before the settle time";
  EXPECT_NE(first[0].content.find("Written whole."), std::string::npos) << first[0].content;
  EXPECT_TRUE(InTable(settling));
  auto both = server.WaitMessages(2, 30000);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[1].content.find("Hello from the queue."), std::string::npos) << both[1].content;
}

// The relay is down for three retry delays: every message is delivered once
// it is back, nothing is moved to Failed/.
TEST_F(DeliveryServiceTest, RelayDownForThreeRetryDelaysLosesNothing) {
  // The port refuses while the relay is down, and no other test's server
  // can take it meanwhile.
  test::RefusingPort down;
  const uint16_t port = down.Port();
  const std::string relay = down.Address();
  WriteSettings(queue, 10, 5, 1);
  std::vector<std::string> names;
  names.reserve(30);
  for (int i = 0; i < 30; ++i) names.push_back(Queue(relay, "Held " + std::to_string(i)));
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(names.back()); }));
  Settle();
  // Three failed attempts each (RetryDelay 1 s: at 0, 1 and 3 s), none moved.
  ASSERT_TRUE(WaitUntil([&] { return CountContaining(LogLines(), "Send Failure (") >= 90; }, milliseconds(30000)));
  down.Release();
  // Sessions side by side, as a relay serves them: each worker keeps its own.
  HookedSmtpServer::Options options = HookedSmtpServer::OnPort(port);
  options.concurrent = true;
  HookedSmtpServer server(options);
  ASSERT_TRUE(WaitUntil([&] { return CountContaining(LogLines(), "Success: (") == 30; }, milliseconds(30000)))
      << server.Messages();
  EXPECT_EQ(server.Messages(), 30);
  EXPECT_TRUE(Names(queue + "/Failed").empty());
  for (const auto& n : names) EXPECT_FALSE(test::FileExists(queue + "/" + n)) << n;
}

// Attempts are spaced RetryDelay x 2^(n-1) apart, counted from the control
// file, so a restart in between does not bring the next one forward.
TEST_F(DeliveryServiceTest, AttemptsAreSpacedAsSetAlsoAcrossARestart) {
  HookedSmtpServer::Options busy;
  busy.greeting = "421 busy, come back later";
  HookedSmtpServer server(busy);
  WriteSettings(queue, 10, 5, 2);
  std::string name = Queue(server.Address(), "Paced");
  Backdate(name, 60);
  Start(5000, true);
  ASSERT_TRUE(WaitUntil([&] { return ReadIniValue(queue + "/" + name, "Connection", "Failures", "0") == "1"; }));
  svc->Stop();
  ASSERT_TRUE(svc->WaitFor(5000));
  svc.reset();
  table = nullptr;
  Start(5000, true);
  ASSERT_TRUE(
      WaitUntil([&] { return CountContaining(LogLines(), "Send Failure (" + name + ") Reason: 421 busy") == 3; },
                milliseconds(20000)))
      << ReadFile(queue + "/spoolrun.log");
  const auto t = server.Starts();
  ASSERT_EQ(t.size(), 3u);
  // Never early; late by the second under way and the loaded machine at most.
  EXPECT_GE(t[1] - t[0], milliseconds(2000));
  EXPECT_LE(t[1] - t[0], milliseconds(7500));
  EXPECT_GE(t[2] - t[1], milliseconds(4000));
  EXPECT_LE(t[2] - t[1], milliseconds(9500));
}

// Never more sessions at the server than Threads.
TEST_F(DeliveryServiceTest, ThreadsCapsTheSessionsAtTheServer) {
  HookedSmtpServer::Options slow;
  slow.afterData = [] { SleepMs(150); };
  slow.concurrent = true;
  HookedSmtpServer server(slow);
  WriteSettings(queue, 3);
  std::vector<std::string> names;
  names.reserve(12);
  for (int i = 0; i < 12; ++i) names.push_back(Queue(server.Address(), "Capped " + std::to_string(i)));
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(names.back()); }));
  Settle();
  ASSERT_TRUE(WaitUntil([&] { return server.Messages() == 12; }, milliseconds(20000)));
  EXPECT_LE(server.MostAtOnce(), 3);
  EXPECT_GE(server.MostAtOnce(), 2) << "the workers did run side by side";
}

// A 550 to the only recipient ends the attempts at once: the pair goes to
// Failed/ with its line and its event after one attempt.
TEST_F(DeliveryServiceTest, RefusedRecipientMovesThePairAtOnce) {
  using test::Expect;
  test::ScriptedSmtpServer server(test::SmtpScript{test::Say("220 ready"), Expect("EHLO", "250 hi"),
                                                   Expect("MAIL", "250 ok"), Expect("RCPT", "550 5.1.1 no such user"),
                                                   Expect("QUIT", "221 bye")});
  WriteSettings(queue, 10, 5, 60);
  std::string name = Queue(server.Address(), "Nobody home");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(name); }));
  Settle();
  ASSERT_TRUE(WaitUntil([&] { return CountContaining(LogLines(), "Moved to Failed (") == 1; }));
  EXPECT_TRUE(test::FileExists(queue + "/Failed/" + name));
  auto log = LogLines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].substr(17), "  Send Failure (" + name + ") Reason: 550 5.1.1 no such user");
  EXPECT_EQ(log[1].substr(17), "  Moved to Failed (" + name + ") after 1 attempt. Last reason: 550 5.1.1 no such user");
  EXPECT_TRUE(HasEvent("Moved to Failed (" + name + ") after 1 attempt. Last reason: 550 5.1.1 no such user"));
  EXPECT_EQ(ReadIniValue(queue + "/Failed/" + name, "Connection", "Failures", ""), "1");
}

// Some recipients refused, others accepted: the message goes to those
// accepted, the pair is delivered and its success line names the refused.
// A thousand messages to one relay go over a few kept connections, and
// each arrives exactly once.
TEST_F(DeliveryServiceTest, AThousandMessagesThroughOneRelayArriveOnceEach) {
  constexpr int kMessages = 1000;
  constexpr int kThreads = 4;
  AiosmtpdServer server;
  WriteSettings(queue, kThreads);
  for (int i = 0; i < kMessages; ++i) Queue(server.Address(), "Bulk " + std::to_string(i));
  const int descriptorsBefore = test::OpenDescriptors();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table != nullptr; }));
  Settle();
  ASSERT_TRUE(WaitUntil([&] { return CountContaining(LogLines(), "Success: (") == kMessages; }, milliseconds(300000)))
      << CountContaining(LogLines(), "Success: (");
  ASSERT_TRUE(WaitForPasses());
  const std::vector<test::StoredMessage> got = server.WaitMessages(kMessages, 10000);
  EXPECT_EQ(got.size(), static_cast<size_t>(kMessages));
  std::map<std::string, int> seen;
  for (const test::StoredMessage& m : got) {
    const size_t at = m.content.find("\r\nSubject: ");
    ASSERT_NE(at, std::string::npos);
    const size_t from = at + 11;
    ++seen[Trim(m.content.substr(from, m.content.find("\r\n", from) - from))];
  }
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(seen["Bulk " + std::to_string(i)], 1) << i;
  EXPECT_EQ(CountContaining(LogLines(), "Send Failure"), 0);
  // A connection carries up to 100 messages: each worker needs a few.
  EXPECT_LE(server.Connections(), kMessages / 100 + kThreads);
  // Every file of every pair is gone, and once the service has stopped it
  // holds none of them open (nor anything else per message): only what
  // the process opens once for good (the journal's socket) may stay.
  for (const auto& e : std::filesystem::directory_iterator(queue))
    EXPECT_TRUE(e.is_directory() || e.path().filename() == "spoolrun.log") << e.path();
  svc->Stop();
  ASSERT_TRUE(svc->WaitFor(5000));
  svc.reset();
  table = nullptr;
  EXPECT_TRUE(WaitUntil([&] { return test::OpenDescriptors() <= descriptorsBefore + 4; }))
      << test::OpenDescriptors() << " descriptors open, " << descriptorsBefore << " before the start";
}

// One worker, messages queued together: the next goes over the connection
// the last one left open. When the relay closed it after the message, or
// answers the next MAIL with 421, the message goes on a new connection and
// no attempt is counted as failed.
TEST_F(DeliveryServiceTest, KeptConnectionThatIsGoneCostsNoFailure) {
  using test::Expect;
  const test::SmtpScript greeting{test::Say("220 ready"), Expect("EHLO", "250 hi")};
  const test::SmtpScript transaction{Expect("MAIL", "250 ok"), Expect("RCPT", "250 ok"), Expect("DATA", "354 go"),
                                     test::Data("250 queued")};
  auto joined = [](std::initializer_list<test::SmtpScript> parts) {
    test::SmtpScript all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const test::SmtpScript reset{Expect("RSET", "250 reset")};
  const test::SmtpScript quit{Expect("QUIT", "221 bye")};
  struct Case {
    const char* name;
    test::SmtpScript first, second;
    std::vector<size_t> data;  // messages each connection carried
  } cases[] = {
      {"closed by the relay after a message",
       joined({greeting, transaction, {test::CloseConnection()}}),
       joined({greeting, transaction, quit}),
       {1, 1}},
      {"421 to the next MAIL",
       joined({greeting, transaction, reset, {Expect("MAIL", "421 4.3.2 going down"), test::CloseConnection()}}),
       joined({greeting, transaction, reset, transaction, quit}),
       {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedSmtpServer server(std::vector<test::SmtpScript>{c.first, c.second});
    WriteSettings(queue, 1);
    size_t messages = 0;
    for (size_t n : c.data) messages += n;
    for (size_t i = 0; i < messages; ++i) Queue(server.Address(), "Kept " + std::to_string(i));
    Start();
    ASSERT_TRUE(WaitUntil([&] { return table != nullptr; }));
    Settle();
    ASSERT_TRUE(WaitUntil([&] { return CountContaining(LogLines(), "Success: (") == static_cast<int>(messages); }))
        << ReadFile(queue + "/spoolrun.log");
    EXPECT_EQ(CountContaining(LogLines(), "Send Failure"), 0) << ReadFile(queue + "/spoolrun.log");
    StopService();
    table = nullptr;
    ASSERT_TRUE(server.WaitSessions(2));
    for (size_t i = 0; i < c.data.size(); ++i) {
      const test::SmtpSession s = server.Session(i);
      EXPECT_EQ(s.data.size(), c.data[i]) << i;
      EXPECT_TRUE(s.mismatches.empty()) << i << ": " << s.mismatches.front();
    }
    std::filesystem::remove(queue + "/spoolrun.log");
  }
}

TEST_F(DeliveryServiceTest, PartlyRefusedRecipientsAreNamedInTheSuccessLine) {
  using test::Expect;
  test::ScriptedSmtpServer server(test::SmtpScript{test::Say("220 ready"), Expect("EHLO", "250 hi"),
                                                   Expect("MAIL", "250 ok"), Expect("RCPT", "250 ok"),
                                                   Expect("RCPT", "550 5.1.1 no such user"), Expect("DATA", "354 go"),
                                                   test::Data("250 queued"), Expect("QUIT", "221 bye")});
  WriteSettings(queue);
  std::string name = Queue(server.Address(), "Half", 10, {}, {"gone@example.test"});
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(name); }));
  Settle();
  ASSERT_TRUE(WaitUntil([&] { return CountContaining(LogLines(), "Success: (" + name + ")") == 1; }))
      << ReadFile(queue + "/spoolrun.log");
  EXPECT_EQ(CountContaining(LogLines(), "Refused: gone@example.test 550 5.1.1 no such user"), 1)
      << ReadFile(queue + "/spoolrun.log");
  // The session ends once the worker has kept it idle for its time.
  ASSERT_TRUE(server.WaitSessions(1, 4 * kConnectionIdleMs));
  EXPECT_EQ(server.Session(0).data.size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return !test::FileExists(queue + "/" + name); }));
}

// A queued attachment that has gone by the time of sending fails the
// attempt with a reason naming it, and nothing reaches the server.
TEST_F(DeliveryServiceTest, MissingAttachmentFailsWithItsNameAndSendsNothing) {
  HookedSmtpServer server(nullptr);
  WriteSettings(queue, 10, 1);
  const std::string attachment = root / "report.txt";
  WriteFile(attachment, "figures\n");
  std::string name = Queue(server.Address(), "Report attached", 10, {attachment});
  ASSERT_EQ(::unlink(attachment.c_str()), 0);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(name); }));
  Settle();
  ASSERT_TRUE(WaitUntil([&] { return test::FileExists(queue + "/Failed/" + name); }));
  const auto log = LogLines();
  ASSERT_GE(log.size(), 1u);
  EXPECT_NE(log[0].find("Send Failure (" + name + ") Reason: Cannot open file " + attachment), std::string::npos)
      << log[0];
  EXPECT_EQ(CountContaining(log, "Success: ("), 0);
  EXPECT_TRUE(server.Starts().empty()) << "no server heard of it";
}

// QUIT dropped after the server's 250: one copy, one success line, the pair
// deleted; with two hosts, host 2 never hears of it.
TEST_F(DeliveryServiceTest, DroppedQuitAfterAcceptanceIsOneCopy) {
  HookedSmtpServer::Options rude;
  rude.onQuit = [] { return false; };
  HookedSmtpServer first(rude);
  HookedSmtpServer second(nullptr);
  WriteSettings(queue);
  std::string alone = Queue(first.Address(), "Alone");
  std::string pair = Queue(first.Address() + "," + second.Address(), "Two hosts");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(alone) && InTable(pair); }));
  Settle();
  ASSERT_TRUE(WaitUntil([&] { return CountContaining(LogLines(), "Success: (") == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return !InTable(alone) && !InTable(pair) && RunningWorkers.load() == 0; }));
  ASSERT_TRUE(WaitForPasses());
  EXPECT_EQ(first.Messages(), 2);
  EXPECT_EQ(second.Messages(), 0);
  EXPECT_EQ(LogLines().size(), 2u);
  EXPECT_FALSE(test::FileExists(queue + "/" + alone));
  EXPECT_FALSE(test::FileExists(queue + "/" + pair));
}

// A stop that comes after the server accepted the message (the worker waits
// for the goodbye) still lets the worker log the success and delete the pair.
TEST_F(DeliveryServiceTest, StopAfterAcceptanceStillDeletesThePair) {
  std::atomic<bool> atQuit{false}, stopped{false};
  HookedSmtpServer::Options slowBye;
  slowBye.onQuit = [&] {
    atQuit = true;
    WaitUntil([&] { return stopped.load(); }, milliseconds(5000));
    return true;
  };
  HookedSmtpServer server(slowBye);
  WriteSettings(queue);
  std::string name = Queue(server.Address(), "Accepted, then stopped", 30);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(name); }));
  Settle();
  ASSERT_TRUE(WaitUntil([&] { return atQuit.load(); }));
  svc->Stop();
  ASSERT_TRUE(svc->WaitFor(5000));
  stopped = true;
  EXPECT_EQ(server.Messages(), 1);
  EXPECT_FALSE(test::FileExists(queue + "/" + name)) << "sent once, never again";
  EXPECT_EQ(CountContaining(LogLines(), "Success: (" + name + ") "), 1);
}

// A delivered pair that cannot be deleted (a folder the service cannot
// write) is sent once: later changes in the folder do not send it again.
TEST_F(DeliveryServiceTest, UndeletableDeliveredPairIsSentOnce) {
  AiosmtpdServer server;
  WriteSettings(queue);
  std::string name = Queue(server.Address(), "Sticky");
  const std::string control = queue + "/" + name;
  const std::string body = queue + "/" + name.substr(0, name.size() - 4) + ".tmp";
  // Root may delete from any folder: its two files are made immutable
  // instead, where the file system allows it.
  const bool immutable = ::geteuid() == 0;
  auto setImmutable = [&](bool on) {
    bool done = true;
    for (const std::string& path : {control, body}) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      int flags = 0;
      bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
      flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
      done = done && ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
      if (fd >= 0) ::close(fd);
    }
    return done;
  };
  if (immutable && !setImmutable(true)) {
    setImmutable(false);
    GTEST_SKIP() << "running as root where files cannot be made immutable";
  }
  auto writable = [&](bool on) {
    if (immutable) return;
    ASSERT_EQ(::chmod(queue.c_str(), on ? 0755 : 0555), 0);
  };
  auto release = [&] {
    if (immutable) setImmutable(false);
  };
  writable(false);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(name); }));
  Settle();
  ASSERT_EQ(server.WaitMessages(1).size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return !InTable(name) && RunningWorkers.load() == 0; }));
  writable(true);
  for (int i = 0; i < 3; ++i) {
    WriteFile(queue + "/change" + std::to_string(i) + ".txt", "a change in the folder");
    SleepMs(300);
  }
  EXPECT_EQ(server.WaitMessages(2, 1000).size(), 1u) << "sent once";
  EXPECT_TRUE(test::FileExists(control));
  release();
}

// The relay settings in the service's settings file: TLS checked against a
// test CA, AUTH with a password file, against real servers.
class RelayDeliveryTest : public DeliveryServiceTest {
 protected:
  void SetUp() override {
    DeliveryServiceTest::SetUp();
    cert = test::MakeTestCertificate(root.Path(), "localhost", "DNS:localhost,IP:127.0.0.1");
  }
  // The settings file with the relay key for 127.0.0.1 added.
  void WriteRelaySettings(const std::string& relayValues, int retries = 5) {
    WriteSettings(queue, 10, retries);
    WriteFile(root / "registry.reg", ReadFile(root / "registry.reg") +
                                         "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\127.0.0.1]\r\n" +
                                         relayValues);
  }
  std::string CaFileValue() { return "\"CAFile\"=\"" + cert.certFile + "\"\r\n"; }
  test::TestCertificate cert;
};

// A real Postfix smtpd that wants TLS and a fully qualified greeting name
// takes messages from the service and from tarnwick-queue --send.
TEST_F(RelayDeliveryTest, StrictPostfixAcceptsTheServiceAndSend) {
  if (const std::string why = test::PostfixSmtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::PostfixSmtpd postfix({{},
                              {{"smtpd_tls_security_level", "encrypt"},
                               {"smtpd_tls_cert_file", cert.certFile},
                               {"smtpd_tls_key_file", cert.keyFile},
                               {"smtpd_tls_received_header", "yes"},
                               {"smtpd_helo_required", "yes"},
                               {"smtpd_helo_restrictions", "reject_non_fqdn_helo_hostname"}}});
  // The receiver is strict: a short greeting name is refused, and so is a
  // transaction in the clear.
  const std::string script =
      "import smtplib, ssl, sys\n"
      "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), local_hostname='vm')\n"
      "print(s.mail('a@x.test')[0])\n"
      "s.starttls(context=ssl._create_unverified_context())\n"
      "s.ehlo('vm')\n"
      "s.mail('a@x.test')\n"
      "print(s.rcpt('b@y.test')[0])\n";
  const auto raw = test::RunCommand({"/usr/bin/python3", "-c", script, std::to_string(postfix.Port())});
  ASSERT_EQ(raw.out, "530\n504\n") << raw.err << postfix.Log();

  WriteRelaySettings("\"TLS\"=\"Required\"\r\n" + CaFileValue());
  constexpr int kMessages = 3;
  std::vector<std::string> names;
  names.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) names.push_back(Queue(postfix.Address(), "To Postfix " + std::to_string(i)));
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(names.back()); }));
  Settle();
  const auto delivered = postfix.WaitMessages(kMessages);
  ASSERT_EQ(delivered.size(), static_cast<size_t>(kMessages)) << postfix.Log();
  for (const std::string& m : delivered) EXPECT_NE(m.find("(using TLSv1."), std::string::npos) << m;
  ASSERT_TRUE(WaitUntil([&] { return CountContaining(LogLines(), "Success: ") == kMessages; }));

  const test::CommandOutcome sent = test::RunCommand(
      {"/usr/bin/env", "TARNWICK_REGISTRY=" + root / "registry.reg",
       std::string(TARNWICK_BINARY_DIR) + "/src/mailer/tarnwick-queue", "--send", "--host", postfix.Address(), "--from",
       "ann@example.org", "--to", "bob@example.org", "--subject", "By --send"},
      "Body\n");
  ASSERT_EQ(sent.status, 0) << sent.err << postfix.Log();
  const auto all = postfix.WaitMessages(kMessages + 1);
  ASSERT_EQ(all.size(), static_cast<size_t>(kMessages + 1)) << postfix.Log();
  // Only the probe above was refused.
  EXPECT_EQ(CountContaining(Lines(postfix.Log()), "reject: RCPT"), 1) << postfix.Log();
}

// A wrong password fails with the server's 535 reply; neither the password
// nor its base64 forms for PLAIN and LOGIN is in any file the service wrote.
TEST_F(RelayDeliveryTest, WrongPasswordFailsWithTheReplyAndLeavesNoSecret) {
  test::AiosmtpdOptions o = test::TlsServerOptions("starttls", cert);
  o.auth = "alice:right-password-1";
  AiosmtpdServer server(o);
  const std::string wrong = "Wrong-Pass-Word-93";
  WriteFile(root / "alice.pw", wrong + "\n");
  ASSERT_EQ(::chmod((root / "alice.pw").c_str(), 0600), 0);
  WriteRelaySettings("\"TLS\"=\"Required\"\r\n" + CaFileValue() + "\"User\"=\"alice\"\r\n\"PasswordFile\"=\"" +
                         root / "alice.pw" + "\"\r\n",
                     1);
  const std::string name = Queue(server.Address(), "Wrong password");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(name); }));
  Settle();
  ASSERT_TRUE(WaitUntil([&] { return test::FileExists(queue + "/Failed/" + name); }))
      << ReadFile(queue + "/spoolrun.log");
  EXPECT_EQ(CountContaining(LogLines(), "Reason: 535 5.7.8 Authentication credentials invalid"), 1);
  svc->Stop();
  ASSERT_TRUE(svc->WaitFor(10000));

  const std::vector<std::string> secrets = {wrong, EncodeBase64(std::string("\0alice\0", 7) + wrong),
                                            EncodeBase64(wrong)};
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root.Path())) {
    if (!e.is_regular_file() || e.path() == root / "alice.pw") continue;
    ++files;
    const std::string text = ReadFile(e.path().string());
    for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << e.path();
  }
  EXPECT_GE(files, 4);  // settings, events, log, the failed pair
}

// A Password value in a settings file others may read is refused with an
// event, and the send says why; the same file made the owner's alone works.
TEST_F(RelayDeliveryTest, PasswordInASettingsFileOthersMayRead) {
  test::AiosmtpdOptions o = test::TlsServerOptions("starttls", cert);
  o.auth = "alice:stored-pw-2";
  AiosmtpdServer server(o);
  WriteRelaySettings(
      "\"TLS\"=\"Required\"\r\n" + CaFileValue() + "\"User\"=\"alice\"\r\n\"Password\"=\"stored-pw-2\"\r\n", 1);
  ASSERT_EQ(::chmod((root / "registry.reg").c_str(), 0644), 0);
  const std::string refused = Queue(server.Address(), "Refused password");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(refused); }));
  Settle();
  ASSERT_TRUE(WaitUntil([&] { return test::FileExists(queue + "/Failed/" + refused); }));
  const std::string why =
      "Password in HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\127.0.0.1 refused: "
      "settings file " +
      root / "registry.reg" +
      " may be read by others than its owner (mode 0644); use PasswordFile, or make the file mode 0600";
  EXPECT_TRUE(HasEvent(why));
  EXPECT_EQ(CountContaining(LogLines(), "Reason: No password for alice at 127.0.0.1: " + why), 1);
  svc->Stop();
  ASSERT_TRUE(svc->WaitFor(10000));
  svc.reset();

  ASSERT_EQ(::chmod((root / "registry.reg").c_str(), 0600), 0);
  Queue(server.Address(), "Accepted password");
  Start();
  ASSERT_EQ(server.WaitMessages(1, 20000).size(), 1u);
}

// OAuth2 with the built-in refresh in the running service: messages sent by
// several workers at once share one access token (one refresh), and no
// token or secret reaches the log, the events or any file of the test.
TEST_F(RelayDeliveryTest, OAuthLoginsShareOneTokenAndLeaveNoSecret) {
  test::OAuthProvider provider(cert, "client-9", "client-secret-9", "rt-start-9");
  provider.SetRotation(true);
  test::AiosmtpdOptions o = test::TlsServerOptions("starttls", cert);
  o.oauth = "ann@example.org:" + provider.Tokens();
  AiosmtpdServer server(o);
  ASSERT_EQ(::mkdir((root / "state").c_str(), 0700), 0);
  WriteFile(root / "state/r.refresh", "rt-start-9\n");
  WriteFile(root / "client.secret", "client-secret-9\n");
  for (const char* f : {"state/r.refresh", "client.secret"}) ASSERT_EQ(::chmod((root / f).c_str(), 0600), 0);
  WriteRelaySettings("\"TLS\"=\"Required\"\r\n" + CaFileValue() +
                     "\"User\"=\"ann@example.org\"\r\n"
                     "\"OAuthTokenUrl\"=\"" +
                     provider.Url("/token") +
                     "\"\r\n\"OAuthClientId\"=\"client-9\"\r\n"
                     "\"OAuthClientSecretFile\"=\"" +
                     root / "client.secret" +
                     "\"\r\n"
                     "\"OAuthRefreshTokenFile\"=\"" +
                     root / "state/r.refresh" + "\"\r\n");
  constexpr int kMessages = 4;
  for (int i = 0; i < kMessages; ++i) Queue(server.Address(), "OAuth " + std::to_string(i));
  Start();
  Settle();
  ASSERT_EQ(server.WaitMessages(kMessages, 20000).size(), static_cast<size_t>(kMessages))
      << ReadFile(queue + "/spoolrun.log");
  ASSERT_TRUE(WaitUntil([&] { return CountContaining(LogLines(), "Success: ") == kMessages; }));
  svc->Stop();
  ASSERT_TRUE(svc->WaitFor(10000));
  EXPECT_EQ(provider.Grants(), std::vector<std::string>{"refresh ok"});
  EXPECT_EQ(ReadFile(root / "state/r.refresh"), provider.RefreshToken() + "\n");

  std::vector<std::string> secrets = provider.IssuedSecrets();
  secrets.push_back("client-secret-9");
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root.Path())) {
    if (!e.is_regular_file() || e.path() == root / "client.secret" || e.path() == root / "state/r.refresh") continue;
    ++files;
    const std::string text = ReadFile(e.path().string());
    for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << e.path();
  }
  EXPECT_GE(files, 3);  // settings, events, log
}

}  // namespace
}  // namespace tw
