// End-to-end runs of the delivery service: real queue files made by the
// mailer, a real inotify watch, real SMTP servers on loopback. The queue
// table's clock is moved on by the tests instead of waiting out the settle
// time, except in the one test that shows the real settle time.
#include "delivery/DeliveryService.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Dates.h"
#include "base/Waitable.h"
#include "delivery/QueueTable.h"
#include "delivery/Settings.h"
#include "mailer/Mailer.h"
#include "platform/ServiceManager.h"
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

// A one-connection-at-a-time SMTP server that accepts everything and runs a
// hook after each message's data, before it answers: the moment between a
// finished transfer and the client's clean-up.
class HookedSmtpServer {
 public:
  explicit HookedSmtpServer(std::function<void()> afterData) : afterData_(std::move(afterData)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen failed");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HookedSmtpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Messages() const { return messages_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      Session(c);
      ::close(c);
    }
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
  void Session(int c) {
    Say(c, "220 hooked ready");
    std::string line;
    while (ReadLine(c, line)) {
      std::string verb = line.substr(0, 4);
      if (verb == "DATA") {
        Say(c, "354 go ahead");
        while (ReadLine(c, line) && line != ".") {
        }
        ++messages_;
        if (afterData_) afterData_();
        Say(c, "250 stored");
      } else if (verb == "QUIT") {
        Say(c, "221 bye");
        return;
      } else {
        Say(c, "250 ok");
      }
    }
  }

  std::function<void()> afterData_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> messages_{0};
  std::thread thread_;
};

class DeliveryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue = root / "queue";
    ASSERT_EQ(::mkdir(queue.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((queue + "/Failed").c_str(), 0755), 0);
    ::setenv("TARNWICK_REGISTRY", (root / "registry.reg").c_str(), 1);
    ::setenv("TARNWICK_EVENTLOG", (root / "events.log").c_str(), 1);
    ResetSettings();
  }

  void TearDown() override {
    if (svc) {
      if (!svc->Finished()) svc->Stop();
      EXPECT_TRUE(svc->WaitFor(10000));
      svc.reset();
    }
    EXPECT_EQ(RunningWorkers.load(), 0);
    ::unsetenv("TARNWICK_REGISTRY");
    ::unsetenv("TARNWICK_EVENTLOG");
    ResetSettings();
  }

  void WriteSettings(const std::string& quePath, int threads = 10, int retries = 5) {
    char dw[64];
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\r\n";
    if (!quePath.empty()) text += "\"QuePath\"=\"" + quePath + "\"\r\n";
    std::snprintf(dw, sizeof dw, "\"Threads\"=dword:%08x\r\n", static_cast<unsigned>(threads));
    text += dw;
    std::snprintf(dw, sizeof dw, "\"MaxMsgRetries\"=dword:%08x\r\n", static_cast<unsigned>(retries));
    text += dw;
    text += "\"EventLogging\"=\"Message Log\"\r\n";
    WriteFile(root / "registry.reg", text);
  }

  // Queues one message the way a producer does; returns its control file name.
  std::string Queue(const std::string& host, const std::string& subject, int timeOut = 10,
                    const std::vector<std::string>& attachments = {}) {
    auto before = Names(queue);
    TCustomMailer m;
    m.UseQueue = true;
    m.QueueDir = queue;
    m.RemoteHost = host;
    m.TimeOut = timeOut;
    m.FromAddress = "sender@example.test";
    m.FromName = "Sender";
    m.ToAddresses.Add("rcpt@example.test", "Rcpt");
    m.Subject = subject;
    m.BodyText.Add("Hello from the queue.");
    for (const auto& a : attachments) m.Attachments.Add(a);
    EXPECT_TRUE(m.SaveToQueue()) << m.LastResponse;
    for (const auto& n : Names(queue))
      if (!before.count(n) && n.size() > 4 && n.substr(n.size() - 4) == ".ini") return n;
    ADD_FAILURE() << "no control file appeared";
    return "";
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

  // Moves the table's clock past the settle time of every entry found so far.
  void Settle() { clockOffset += 20; }

  bool InTable(const std::string& name) {
    for (int i = 1; i <= kQueueSlots; ++i)
      if (table->Slot(i).IniName == name) return true;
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

  TempDir root;
  std::string queue;
  TRecordingManager manager;
  std::unique_ptr<TSpoolrunService> svc;
  TQManager* table = nullptr;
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

TEST_F(DeliveryServiceTest, ThreadsZeroFindsButNeverDispatches) {
  AiosmtpdServer server;
  WriteSettings(queue, 0);
  std::string name = Queue(server.Address(), "Never sent");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(name); }));
  Settle();
  SleepMs(1000);
  EXPECT_EQ(table->Slot(1).State, qsAging) << "nothing advances without a free slot";
  EXPECT_TRUE(server.WaitMessages(1, 100).empty());
  EXPECT_TRUE(test::FileExists(queue + "/" + name));
  EXPECT_FALSE(svc->Finished());
}

TEST_F(DeliveryServiceTest, HopelessMessageFailsFiveTimesAndMovesToFailed) {
  WriteSettings(queue, 10, 5);
  std::string refused = "127.0.0.1:" + std::to_string(test::UnusedLoopbackPort());
  std::string name = Queue(refused, "Hopeless");
  std::string base = name.substr(0, name.size() - 4);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(name); }));
  Settle();
  ASSERT_TRUE(WaitUntil([&] { return test::FileExists(queue + "/Failed/" + name); }, milliseconds(20000)));
  EXPECT_TRUE(test::FileExists(queue + "/Failed/" + base + ".tmp"));
  EXPECT_FALSE(test::FileExists(queue + "/" + name));
  auto log = LogLines();
  EXPECT_EQ(CountContaining(log, "  Send Failure (" + name + ") Reason: "), 5);
  EXPECT_EQ(static_cast<int>(log.size()), 5);
  EXPECT_EQ(ReadIniValue(queue + "/Failed/" + name, "Connection", "Failures", ""), "5");
  EXPECT_NE(log.back().find("10061"), std::string::npos) << log.back();
}

TEST_F(DeliveryServiceTest, FailsOverFromARefusedPortToTheSecondHost) {
  AiosmtpdServer server;
  WriteSettings(queue);
  std::string hosts = "127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) + "," + server.Address();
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
  test::ScriptedSmtpServer server(test::SmtpScript{test::Say("220 slow"), test::Expect("EHLO", "250 ok"),
                                                   test::Stall()});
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
  EXPECT_EQ(Events(), std::vector<std::string>{
                          "Tarnwick could not start. QueuePath has not been set. Run Brivel to configure Tarnwick."});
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
  std::string bad = Queue("127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()), "Fails unlogged");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return table && InTable(good) && InTable(bad); }));
  Settle();
  ASSERT_EQ(server.WaitMessages(1).size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return !InTable(good) && !InTable(bad) && RunningWorkers.load() == 0; }));
  EXPECT_FALSE(test::FileExists(queue + "/" + good)) << "delivered pair deleted";
  EXPECT_TRUE(test::FileExists(queue + "/Failed/" + bad)) << "failure counted";
  SleepMs(300);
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
  Settle();
  SleepMs(500);
  EXPECT_TRUE(server.WaitMessages(1, 100).empty());
  EXPECT_TRUE(test::FileExists(queue + "/" + name));
  svc->Continue();
  EXPECT_EQ(server.WaitMessages(1).size(), 1u);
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

// The product's own clock: nothing leaves before the 15-second settle time,
// and a pair is sent within a wake-up or so after it.
TEST_F(DeliveryServiceTest, RealSettleTime) {
  AiosmtpdServer server;
  WriteSettings(queue);
  Start(5000, true);
  ASSERT_TRUE(WaitUntil([&] { return table != nullptr; }));
  auto queued = steady_clock::now();
  std::string name = Queue(server.Address(), "Settled");
  ASSERT_EQ(server.WaitMessages(1, 25000).size(), 1u);
  auto waited = steady_clock::now() - queued;
  EXPECT_GE(waited, milliseconds(14000));
  EXPECT_LE(waited, milliseconds(22000));
}

}  // namespace
}  // namespace tw
